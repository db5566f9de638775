#pragma once

#include "Network/Protocol/BlockDigests.hpp"
#include "launcher/DownloadCheck.hpp"
#include "launcher/IReportOnProgress.hpp"
#include "launcher/PinnedKeys.hpp"
#include "launcher/ReleaseGuard.hpp"
#include "launcher/UpdateOutcome.hpp"
#include "update/FileList.hpp"
#include "update/Installation.hpp"
#include "update/Renamer.hpp"
#include "update/SpaceCheck.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace network::common {
class Client;
class DownloadManager;
struct DownloadLimits;
class File;
} // namespace network::common

namespace launcher {

// Where the update server is.
struct ServerAddress
{
    std::string host;
    std::string port;
};

// The parent of the working directory: the installation the launcher is started in.
boost::filesystem::path WorkingInstallationRoot();
// The address in Settings.ini; the first call merges a pending SettingsUpdate.ini,
// which may start the launcher afresh and end this process.
ServerAddress SettingsServerAddress();
// Resolves, connects and greets the server.
std::shared_ptr<network::common::Client> ConnectToServer(const ServerAddress& address);
// Starts the game shell "dEveve.exe" from the working directory with its parameters.
std::intptr_t StartGameShell(const std::string& parameters);

// What the server offered in the extension block of its file list.
struct ServerOffers
{
    std::optional<network::protocol::BlockDigestOffer> blockDigests;
    // How many requests a connection may carry at once.
    std::optional<std::uint16_t> requestsAhead;
    // The files this run builds from blocks held and the server's block digests.
    std::unordered_set<const network::common::File*> builtFromBlocks;
};

// What the Updater takes from the world; the defaults are the launcher's own.
struct UpdaterSeams
{
    boost::filesystem::path root = WorkingInstallationRoot();
    std::function<ServerAddress()> serverAddress = SettingsServerAddress;
    std::function<std::shared_ptr<network::common::Client>(const ServerAddress&)> connect = ConnectToServer;
    // The positions of the downloads that differ from the list.
    std::function<std::vector<std::size_t>(const std::vector<ExpectedFile>&)> findMismatches =
        [](const std::vector<ExpectedFile>& files) { return FindMismatches(files); };
    // Returns the shell's result: above 32 when the program started.
    std::function<std::intptr_t(const std::string& parameters)> startGameShell = StartGameShell;
    std::chrono::milliseconds messageWait{20000};
    // Every rename of the installation's files.
    Renamer renamer;
    // The room on the installation's volume, asked before the downloads.
    SpaceCheck spaceCheck;
    // The keys whose signed releases may be installed; none: no signature is required.
    std::vector<release::PublicKey> releaseKeys = PinnedReleaseKeys();
    // Seconds since 1970 UTC, for the validity of release statements.
    std::function<std::uint64_t()> now = SecondsNow;
};

// The update worker: brings the installation up to date from the update
// server, then hands over to the game shell. Runs on the worker thread; its
// only interruption point is the message wait.
class Updater
{
public:
    static constexpr const char* MessageError = launcher::MessageError;

    // Throws a file-system error when the installation root is not a directory.
    explicit Updater(IReportOnProgress* reporter, UpdaterSeams seams = {});

    void Run(int argc, char** argv);

private:
    // A required entry of the server's list and the file its download writes.
    struct Download
    {
        const FileEntry& entry;
        std::shared_ptr<network::common::File> file;
        // A download an earlier run completed, or a file built from blocks,
        // which this run hashed and found to have the entry's digest.
        bool matchedAtStart = false;
    };

    // Each step returns how the sequence ends, or nothing to go on.
    UpdateOutcome RunSteps();
    std::optional<UpdateOutcome> CheckForUpdates();
    std::optional<UpdateOutcome> RequestFileList();
    std::optional<UpdateOutcome> DownloadUpdates();
    UpdateOutcome InstallUpdates();
    void LaunchShell(int argc, char** argv);

    bool HasRoomForTheDownloads() const;
    std::vector<Download> StartDownloads(network::common::DownloadManager& manager);
    // The required entries whose download an earlier run completed, with its digest.
    std::vector<Download> FinishedDownloads() const;
    // Queues the download of a file that blocks held locally can mostly
    // build; null when the whole file is to be downloaded.
    std::shared_ptr<network::common::File>
    StartDeltaDownload(network::common::DownloadManager& manager, const FileEntry& entry,
                       const std::unordered_set<std::string_view>& localNames);
    bool DownloadsMatchTheList(const std::vector<Download>& downloads);
    void DownloadWrongDeltasWhole(std::vector<Download>& downloads,
                                  const network::common::DownloadLimits& limits,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress);

    IReportOnProgress* reporter;
    UpdaterSeams seams;
    Installation installation;
    FileList localList;
    FileList remoteList;
    std::shared_ptr<network::common::Client> client;
    // What the server offered in its file list; none from an older server.
    std::optional<network::protocol::BlockDigestOffer> blockOffer;
    std::optional<std::uint16_t> requestsAhead;
    // The files this run builds from blocks held and the server's block digests.
    std::unordered_set<const network::common::File*> builtFromBlocks;
    ReleaseGuard releaseGuard;
};

} // namespace launcher

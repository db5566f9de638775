#pragma once

#include "launcher/IReportOnProgress.hpp"
#include "update/FileList.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace network::common {
class Client;
class File;
} // namespace network::common

namespace launcher {

// The update worker: brings the installation below the parent of the working
// directory up to date from the update server, then hands over to the game shell.
// Runs on the worker thread; its only interruption point is the message wait.
class Updater
{
public:
    static constexpr std::chrono::milliseconds DefaultMessageWait{20000};
    static constexpr const char* MessageError = "An error has occurred";

    // Throws a file-system error when the installation root is not a directory.
    explicit Updater(IReportOnProgress* reporter, std::chrono::milliseconds messageWait = DefaultMessageWait);

    void Run(int argc, char** argv);

private:
    bool CheckForUpdates();
    bool RequestFileList();
    bool DownloadUpdates();
    bool InstallUpdates();
    void LaunchShell(int argc, char** argv);

    void RemoveLeftovers();
    bool DownloadsMatchTheList(const std::vector<std::shared_ptr<network::common::File>>& downloads);
    std::string UpdatePath(const FileEntry& entry) const;

    IReportOnProgress* reporter;
    bool launchAllowed = true;
    boost::filesystem::path root;
    FileList localList;
    FileList remoteList;
    std::shared_ptr<network::common::Client> client;
    const char* message = nullptr;
    std::chrono::milliseconds messageWait;
};

} // namespace launcher

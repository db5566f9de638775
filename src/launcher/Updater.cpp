#include "launcher/Updater.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/DeltaDownload.hpp"
#include "Network/Common/DownloadManager.hpp"
#include "Network/Common/File.hpp"
#include "Network/Common/Requests.hpp"
#include "Network/Protocol/Extensions.hpp"
#include "aus/PacketKind.hpp"
#include "base/ConfinedFile.hpp"
#include "base/HashFile.hpp"
#include "base/ParallelFor.hpp"
#include "platform/Shell.hpp"
#include "settings/Settings.hpp"
#include "update/FileName.hpp"

#include <SDL_log.h>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#ifndef AUS_LAUNCH_TOKEN
#error "AUS_LAUNCH_TOKEN must be set by the build"
#endif

namespace launcher {

namespace fs = boost::filesystem;

namespace {

constexpr const char* StatusChecking = "Checking for updates...";
constexpr const char* StatusDownloading = "Downloading updates...";
constexpr const char* StatusInstalling = "Installing updates...";

constexpr const char* GameShell = "dEveve.exe";

// Files up to this size are downloaded whole: below it the digests and the
// extra request cost about what the blocks they save would.
constexpr std::uint64_t DeltaThreshold = 16 * 1024;

// What the server offers in the extension block after the list; nothing when
// there is no block or a block that cannot be read.
ServerOffers OffersIn(network::protocol::IPacket rest)
{
    namespace protocol = network::protocol;
    ServerOffers offers;
    try {
        const auto block = protocol::ReadExtensions(rest);
        if (const auto* record = block.Find(protocol::ExtensionType::BlockDigestOffer)) {
            offers.blockDigests = protocol::DecodeBlockDigestOffer(*record);
        }
        if (const auto* record = block.Find(protocol::ExtensionType::RequestsAhead)) {
            offers.requestsAhead = protocol::DecodeRequestsAhead(*record);
        }
    } catch (const protocol::IO_Error&) {
        return {};
    }
    return offers;
}

bool IsPlainFile(const fs::path& path)
{
    boost::system::error_code error;
    return fs::symlink_status(path, error).type() == fs::regular_file;
}
constexpr const char* LaunchPrefix = "--lg ";

} // namespace

fs::path WorkingInstallationRoot()
{
    return fs::current_path().parent_path();
}

ServerAddress SettingsServerAddress()
{
    const Settings& settings = Settings::Instance();
    return {settings.AusHost(), settings.AusPort()};
}

std::shared_ptr<network::common::Client> ConnectToServer(const ServerAddress& address)
{
    return std::make_shared<network::common::Client>(address.host, address.port);
}

std::intptr_t StartGameShell(const std::string& parameters)
{
    return platform::ShellExecuteA("open", GameShell, parameters.c_str(), nullptr,
                                   platform::ShowCommand::Show);
}

Updater::Updater(IReportOnProgress* reporter, UpdaterSeams seams)
    : reporter(reporter), seams(std::move(seams)), installation(this->seams.root, this->seams.renamer),
      localList(installation.Root().string()), remoteList(installation.Root().string()),
      releaseGuard(installation.Root(), this->seams.releaseKeys, this->seams.now)
{
}

void Updater::Run(int argc, char** argv)
{
    const OutcomeRow& outcome = RowOf(RunSteps());
    if (outcome.message != nullptr) {
        reporter->SetStatus(outcome.message);
        // The worker's interruption point: an interruption leaves Run here.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(seams.messageWait.count()));
    }
    if (outcome.handOver == HandOver::StartGame) {
        LaunchShell(argc, argv);
    }
}

UpdateOutcome Updater::RunSteps()
{
    try {
        for (const auto step :
             {&Updater::CheckForUpdates, &Updater::RequestFileList, &Updater::DownloadUpdates}) {
            if (const auto stop = (this->*step)()) {
                return *stop;
            }
        }
        return InstallUpdates();
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Update failed: %s", error.what());
        return UpdateOutcome::StepFailed;
    }
}

std::optional<UpdateOutcome> Updater::CheckForUpdates()
{
    reporter->SetStatus(StatusChecking);
    installation.UndoInterruptedInstall();
    // The sweep removes leftovers and notes downloads, which no stored record
    // names, so it runs beside the cache load on the other core; a rebuild
    // lists the disk only after it.
    bool loaded = false;
    base::ParallelFor(2, [&](std::size_t task) {
        if (task == 0) {
            installation.Sweep();
        } else {
            loaded = localList.Load();
        }
    });
    if (!loaded) {
        localList.Rebuild(false, 0);
    }
    if (localList.IsModified() && !localList.Save()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not save the list cache file Update.db");
        return UpdateOutcome::CacheNotSaved;
    }
    return std::nullopt;
}

std::optional<UpdateOutcome> Updater::RequestFileList()
{
    ServerAddress address;
    try {
        if (releaseGuard.Active()) {
            // Built before the address is read, so that a SettingsUpdate.ini
            // that no pinned key signed is left unmerged.
            Settings::Instance(releaseGuard.SettingsUpdate(fs::current_path()));
        }
        address = seams.serverAddress();
    } catch (...) {
        return UpdateOutcome::SettingsUnreadable;
    }

    try {
        client = seams.connect(address);
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not connect to the auto-update server: %s",
                     error.what());
        return UpdateOutcome::NoConnection;
    }

    client->Send(network::common::MakeFileListRequest());
    const auto reply = client->Receive();

    if (reply->Kind() != static_cast<std::uint8_t>(aus::PacketKind::FileList) || !reply->IsReply()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unexpected file-list reply: kind %u, flags %u",
                     unsigned(reply->Kind()), unsigned(reply->Bytes()[4]));
        return UpdateOutcome::ListUnexpected;
    }
    try {
        *reply >> remoteList;
    } catch (const UnsafeNameError& error) {
        // Names decide where files are written: one that could leave the root
        // stops the update before anything is touched, like a wrong reply.
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Refusing the file list: %s", error.what());
        return UpdateOutcome::ListRefused;
    }
    // A copy reads the block after the entries; the release check reads it again.
    const ServerOffers offers = OffersIn(*reply);
    blockOffer = offers.blockDigests;
    requestsAhead = offers.requestsAhead;
    // Before anything is touched: with pinned keys only a signed list goes on.
    if (!releaseGuard.Accept(remoteList, *reply)) {
        return UpdateOutcome::ListRefused;
    }
    installation.KeepListed(remoteList.Entries());
    remoteList.Compare(localList);
    // What an earlier run downloaded and never installed goes once the list
    // shows that this run will not install it either.
    installation.RemoveUnusedDownloads(remoteList.Entries());
    if (remoteList.Entries().empty()) {
        // What is installed is what the statement signed.
        releaseGuard.RecordInstalled();
        return UpdateOutcome::UpToDate;
    }
    return std::nullopt;
}

std::optional<UpdateOutcome> Updater::DownloadUpdates()
{
    reporter->SetStatus(StatusDownloading);
    if (!HasRoomForTheDownloads()) {
        return UpdateOutcome::DownloadFailed;
    }
    network::common::DownloadLimits limits;
    // Requests go ahead of the replies only to a server that said it takes them.
    limits.requestsInFlight = requestsAhead.value_or(1);
    network::common::DownloadManager manager(client, limits);
    std::vector<Download> downloads;
    try {
        downloads = StartDownloads(manager);
        const auto progress = [this](std::uint64_t done, std::uint64_t total) {
            reporter->SetProgress(static_cast<float>(done) * 100.0f / static_cast<float>(total));
        };
        manager.Run(progress);
        DownloadWrongDeltasWhole(downloads, limits, progress);
        // The check is part of the download: when it cannot finish, nothing is installed.
        if (!DownloadsMatchTheList(downloads)) {
            return UpdateOutcome::DownloadFailed;
        }
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Download failed: %s", error.what());
        return UpdateOutcome::DownloadFailed;
    }
    return std::nullopt;
}

bool Updater::HasRoomForTheDownloads() const
{
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (const auto& entry : remoteList.Entries()) {
        if (entry.required) {
            bytes += entry.size;
            ++count;
        }
    }
    return seams.spaceCheck.HasRoom(installation.Root(), bytes, count);
}

// Queues the download of every required entry; an entry that is not required
// but differs from the local file moves that file aside.
std::vector<Updater::Download> Updater::StartDownloads(network::common::DownloadManager& manager)
{
    // Before any download is made, whole or built from blocks: only what the
    // record names is ever removed again.
    installation.RecordDownloads(remoteList.Entries());
    std::vector<Download> downloads = FinishedDownloads();
    downloads.reserve(remoteList.Entries().size());
    std::unordered_set<const FileEntry*> finished;
    for (const Download& download : downloads) {
        finished.insert(&download.entry);
    }
    // A file the local list does not hold is no older copy to build on.
    std::unordered_set<std::string_view> localNames;
    if (blockOffer) {
        localNames.reserve(localList.Entries().size());
        for (const FileEntry& local : localList.Entries()) {
            localNames.insert(local.name);
        }
    }
    for (const auto& entry : remoteList.Entries()) {
        if (!entry.required) {
            installation.MoveAside(entry);
            continue;
        }
        if (finished.count(&entry) != 0) {
            continue;
        }
        if (auto file = StartDeltaDownload(manager, entry, localNames)) {
            downloads.push_back({entry, std::move(file)});
            continue;
        }
        // Written below the root only: a link in the way fails the download.
        auto file = std::make_shared<network::common::File>(entry.index, installation.Root().string(),
                                                            installation.DownloadNameOf(entry), entry.size,
                                                            network::common::File::Hashing::WhileWriting);
        manager.Add(file);
        downloads.push_back({entry, std::move(file)});
    }
    return downloads;
}

// Only with a server that offers block digests, so that against an older one
// every file is downloaded as before.
std::vector<Updater::Download> Updater::FinishedDownloads() const
{
    std::vector<const FileEntry*> candidates;
    for (const auto& entry : remoteList.Entries()) {
        if (!blockOffer || !entry.required || !installation.HasDownload(entry)) {
            continue;
        }
        const std::string target = installation.DownloadPathOf(entry);
        boost::system::error_code error;
        if (IsPlainFile(target) && fs::file_size(target, error) == entry.size && !error) {
            candidates.push_back(&entry);
        }
    }
    std::vector<std::vector<std::uint8_t>> digests(candidates.size());
    std::vector<base::HashJob> jobs;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        jobs.push_back({installation.DownloadPathOf(*candidates[i]), &digests[i], nullptr});
    }
    base::HashInParallel(jobs);
    std::vector<Download> finished;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (digests[i] == candidates[i]->digest) {
            const FileEntry& entry = *candidates[i];
            finished.push_back(
                {entry, std::make_shared<network::common::File>(entry.index, jobs[i].path, entry.size),
                 true});
        }
    }
    return finished;
}

std::shared_ptr<network::common::File>
Updater::StartDeltaDownload(network::common::DownloadManager& manager, const FileEntry& entry,
                            const std::unordered_set<std::string_view>& localNames)
{
    if (!blockOffer || entry.size <= DeltaThreshold) {
        return nullptr;
    }
    // The local list and the sweep already know of every older copy and every
    // download left behind; only those are looked at on disk.
    const fs::path older = installation.PathOf(entry);
    const bool hasOlder = localNames.contains(entry.name) && IsPlainFile(older);
    const bool resumes = installation.HasDownload(entry) && IsPlainFile(installation.DownloadPathOf(entry));
    if (!hasOlder && !resumes) {
        return nullptr;
    }
    // A download left by an earlier run is built on, not started afresh; still
    // written below the root only. Without one, every byte of the file is
    // written, in order, so its digest is taken as it is written.
    auto file = std::make_shared<network::common::File>(
        entry.index, installation.Root().string(), installation.DownloadNameOf(entry), entry.size,
        resumes ? network::common::File::Hashing::Off : network::common::File::Hashing::WhileWriting,
        network::common::File::Existing::Keep);
    builtFromBlocks.insert(file.get());
    manager.Add(file, std::make_unique<network::common::DeltaDownload>(
                          file, entry.digest, *blockOffer, hasOlder ? older.string() : std::string()));
    return file;
}

// A file built from blocks on the server's block digests is only as right as
// those digests: one that does not match its entry is downloaded whole once
// more, so that a bad digest costs that file's bytes, not the update.
void Updater::DownloadWrongDeltasWhole(std::vector<Download>& downloads,
                                       const network::common::DownloadLimits& limits,
                                       const std::function<void(std::uint64_t, std::uint64_t)>& progress)
{
    std::vector<std::size_t> built;
    std::vector<ExpectedFile> expected;
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const Download& download = downloads[i];
        if (!download.matchedAtStart && builtFromBlocks.contains(download.file.get())) {
            built.push_back(i);
            expected.push_back(
                {download.file->Path(), download.entry.size, download.entry.digest, download.file->Digest()});
        }
    }
    if (built.empty()) {
        return;
    }
    std::vector<bool> wrong(built.size(), false);
    for (const std::size_t index : seams.findMismatches(expected)) {
        wrong[index] = true;
    }
    network::common::DownloadManager manager(client, limits);
    bool any = false;
    for (std::size_t i = 0; i < built.size(); ++i) {
        Download& download = downloads[built[i]];
        if (!wrong[i]) {
            // Checked now: the check before the install need not read it again.
            download.matchedAtStart = true;
            continue;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "File built from blocks differs from the file list, downloading it whole: %s",
                    download.file->Path().c_str());
        // Written over: the whole download starts the file afresh.
        download.file = std::make_shared<network::common::File>(
            download.entry.index, installation.Root().string(), installation.DownloadNameOf(download.entry),
            download.entry.size, network::common::File::Hashing::WhileWriting);
        manager.Add(download.file);
        any = true;
    }
    if (any) {
        manager.Run(progress);
    }
}

// Nothing is installed unchecked: every downloaded file must have its entry's size
// and digest. A bad one is moved aside for the next start's sweep.
bool Updater::DownloadsMatchTheList(const std::vector<Download>& downloads)
{
    // In batches, so that what the check needs for each file (its path and
    // digests) is never held for thousands of files at once.
    constexpr std::size_t BatchSize = 1024;
    // Each digest asks whether its file is still the one written, folder by folder.
    const base::ConfinedFolderCache folders;
    std::vector<std::size_t> mismatches;
    std::vector<ExpectedFile> expected;
    for (std::size_t first = 0; first < downloads.size(); first += BatchSize) {
        const std::size_t end = std::min(downloads.size(), first + BatchSize);
        expected.clear();
        expected.reserve(end - first);
        for (std::size_t i = first; i < end; ++i) {
            const Download& download = downloads[i];
            expected.push_back(
                {download.file->Path(), download.entry.size, download.entry.digest,
                 download.matchedAtStart ? std::optional(download.entry.digest) : download.file->Digest()});
        }
        for (const std::size_t index : seams.findMismatches(expected)) {
            mismatches.push_back(first + index);
        }
    }
    for (const std::size_t index : mismatches) {
        const std::string& path = downloads[index].file->Path();
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Downloaded file does not match the file list: %s",
                     path.c_str());
        installation.MoveDownloadAside(path);
    }
    return mismatches.empty();
}

UpdateOutcome Updater::InstallUpdates()
{
    reporter->SetStatus(StatusInstalling);
    std::vector<const FileEntry*> required;
    for (const auto& entry : remoteList.Entries()) {
        if (entry.required) {
            required.push_back(&entry);
        }
    }
    try {
        installation.InstallAll(required);
    } catch (const InstallUndone& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Install failed: %s", error.what());
        return UpdateOutcome::InstallUndone;
    }

    releaseGuard.RecordInstalled();
    localList.Apply(remoteList);
    // The installed files were verified against these digests: the cache can
    // say so at once instead of trusting write times that may not have moved.
    localList.RecordInstalled(remoteList,
                              [this](const FileEntry& entry) { return installation.WriteTimeOf(entry); });
    if (localList.IsModified() && !localList.Save()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not save the list cache file Update.db");
        return UpdateOutcome::CacheNotSaved;
    }
    return UpdateOutcome::Installed;
}

void Updater::LaunchShell(int argc, char** argv)
{
    std::string parameters = std::string(LaunchPrefix) + AUS_LAUNCH_TOKEN;
    for (int i = 1; i < argc; ++i) {
        parameters += ' ';
        parameters += argv[i];
    }
    const auto result = seams.startGameShell(parameters);
    if (!platform::ShellExecuteSucceeded(result)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Could not start %s (%ld)", GameShell,
                    static_cast<long>(result));
    }
    reporter->Close();
}

} // namespace launcher

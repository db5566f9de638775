#include "launcher/Updater.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadManager.hpp"
#include "Network/Common/File.hpp"
#include "aus/PacketKind.hpp"
#include "launcher/DownloadCheck.hpp"
#include "platform/Shell.hpp"
#include "settings/Settings.hpp"
#include "update/FileName.hpp"

#include <SDL_log.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef AUS_LAUNCH_TOKEN
#error "AUS_LAUNCH_TOKEN must be set by the build"
#endif

namespace launcher {

namespace fs = boost::filesystem;

namespace {

constexpr const char* StatusChecking = "Checking for updates...";
constexpr const char* StatusDownloading = "Downloading updates...";
constexpr const char* StatusInstalling = "Installing updates...";
constexpr const char* MessageNoConnection = "Couldn't connect to the auto-update server";
constexpr const char* MessageReinstall = "Something went wrong. Please reinstall application";

constexpr const char* LeftoverExtension = ".$$$";
constexpr const char* DownloadExtension = ".upd";
constexpr const char* GameShell = "dEveve.exe";
constexpr const char* LaunchPrefix = "--lg ";

// The extension as the sweep sees it: from the last dot of the last component
// on, so a file named ".$$$" has that extension too. Compared on the native
// name, which needs no conversion on any system.
bool IsLeftover(const std::filesystem::path& path)
{
    // The whole path ends as its last component does (a walk never yields a trailing separator).
    const auto& name = path.native();
    const std::string_view extension = LeftoverExtension;
    return name.size() >= extension.size() &&
           std::equal(extension.rbegin(), extension.rend(), name.rbegin(),
                      [](char wanted, auto found) { return static_cast<decltype(found)>(wanted) == found; });
}

// Downloads carry no file mode: a replaced file keeps the mode of the one it
// replaces, and a new program (named ".exe", as the game's programs are) may run.
void CarryPermissions(const fs::file_status& replaced, const std::string& name, const fs::path& download)
{
    if (fs::is_regular_file(replaced)) {
        fs::permissions(download, replaced.permissions());
    } else if (!fs::exists(replaced) && name.ends_with(".exe")) {
        fs::permissions(download, fs::perms::add_perms | fs::perms::owner_exe | fs::perms::group_exe |
                                      fs::perms::others_exe);
    }
}

} // namespace

Updater::Updater(IReportOnProgress* reporter, std::chrono::milliseconds messageWait)
    : reporter(reporter), root(fs::current_path().parent_path()), localList(root.string()),
      remoteList(root.string()), messageWait(messageWait)
{
}

void Updater::Run(int argc, char** argv)
{
    try {
        if (CheckForUpdates() && RequestFileList() && DownloadUpdates()) {
            InstallUpdates();
        }
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Update failed: %s", error.what());
        message = MessageError;
        launchAllowed = false;
    }

    if (message != nullptr) {
        reporter->SetStatus(message);
        // The worker's interruption point: an interruption leaves Run here.
        boost::this_thread::sleep_for(boost::chrono::milliseconds(messageWait.count()));
    }
    LaunchShell(argc, argv);
}

bool Updater::CheckForUpdates()
{
    reporter->SetStatus(StatusChecking);
    RemoveLeftovers();

    if (!localList.Load()) {
        localList.Rebuild(false, 0);
    }
    if (localList.IsModified() && !localList.Save()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not save the list cache file Update.db");
        message = MessageError;
        return false;
    }
    return true;
}

// Every start walks the whole installation: the standard library's walk takes
// each entry's type from the directory listing, where Boost's stats every entry
// (a third of a start with nothing to do on a tree of 5,000 files).
void Updater::RemoveLeftovers()
{
    namespace stdfs = std::filesystem;
    stdfs::recursive_directory_iterator it(stdfs::path(root.native())), end;
    while (it != end) {
        const stdfs::path path = it->path();
        if (!IsLeftover(path)) {
            ++it;
            continue;
        }
        // A directory that was moved aside goes as a whole; the walk must not enter it.
        const bool directory = !it->is_symlink() && it->is_directory();
        if (directory) {
            it.disable_recursion_pending();
        }
        ++it;
        if (directory) {
            stdfs::remove_all(path);
        } else {
            stdfs::remove(path);
        }
    }
}

bool Updater::RequestFileList()
{
    try {
        Settings::Instance();
    } catch (...) {
        message = MessageReinstall;
        launchAllowed = false;
        return false;
    }

    try {
        const Settings& settings = Settings::Instance();
        client = std::make_shared<network::common::Client>(settings.AusHost(), settings.AusPort());
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not connect to the auto-update server: %s",
                     error.what());
        message = MessageNoConnection;
        return false;
    }

    network::protocol::OPacket request(false, aus::PacketKind::FileList);
    request << static_cast<unsigned char>(1);
    client->Send(request);
    const auto reply = client->Receive();

    if (reply->Kind() != static_cast<std::uint8_t>(aus::PacketKind::FileList) || !reply->IsReply()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unexpected file-list reply: kind %u, flags %u",
                     unsigned(reply->Kind()), unsigned(reply->Bytes()[4]));
        message = MessageError;
        return false;
    }
    try {
        *reply >> remoteList;
    } catch (const UnsafeNameError& error) {
        // Names decide where files are written: one that could leave the root
        // stops the update before anything is touched, like a wrong reply.
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Refusing the file list: %s", error.what());
        message = MessageError;
        return false;
    }
    remoteList.Compare(localList);
    return !remoteList.Entries().empty();
}

std::string Updater::UpdatePath(const FileEntry& entry) const
{
    return PathOfName(root, entry.name).string() + DownloadExtension;
}

bool Updater::DownloadUpdates()
{
    reporter->SetStatus(StatusDownloading);
    network::common::DownloadManager manager(client);
    // Kept, in the order of the required entries, for the digests taken while writing.
    std::vector<std::shared_ptr<network::common::File>> downloads;
    try {
        for (const auto& entry : remoteList.Entries()) {
            if (entry.required) {
                downloads.push_back(
                    std::make_shared<network::common::File>(entry.index, UpdatePath(entry), entry.size,
                                                            network::common::File::Hashing::WhileWriting));
                manager.Add(downloads.back());
            } else {
                const fs::path local = PathOfName(root, entry.name);
                fs::rename(local, fs::path(local.string() + LeftoverExtension));
            }
        }
        manager.Run([this](std::uint64_t done, std::uint64_t total) {
            reporter->SetProgress(static_cast<float>(done) * 100.0f / static_cast<float>(total));
        });
        // A large file's target is still open; closing it here reports what closing refuses.
        for (const auto& download : downloads) {
            download->Close();
        }
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Download failed: %s", error.what());
        message = MessageError;
        return false;
    }
    if (!DownloadsMatchTheList(downloads)) {
        message = MessageError;
        return false;
    }
    return true;
}

// Nothing is installed unchecked: every downloaded file must have its entry's size
// and digest. A bad one is moved aside for the next start's sweep.
bool Updater::DownloadsMatchTheList(const std::vector<std::shared_ptr<network::common::File>>& downloads)
{
    std::vector<ExpectedFile> expected;
    auto download = downloads.begin();
    for (const auto& entry : remoteList.Entries()) {
        if (entry.required) {
            expected.push_back({UpdatePath(entry), entry.size, entry.digest, (*download++)->Digest()});
        }
    }
    const auto mismatches = FindMismatches(expected);
    for (const std::size_t index : mismatches) {
        const std::string& path = expected[index].path;
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Downloaded file does not match the file list: %s",
                     path.c_str());
        boost::system::error_code ignored;
        fs::rename(path, path + LeftoverExtension, ignored);
    }
    return mismatches.empty();
}

bool Updater::InstallUpdates()
{
    reporter->SetStatus(StatusInstalling);
    for (const auto& entry : remoteList.Entries()) {
        if (!entry.required) {
            continue;
        }
        const fs::path target = PathOfName(root, entry.name);
        boost::system::error_code error;
        const fs::file_status status = fs::symlink_status(target, error);
        if (error && status.type() != fs::file_not_found) {
            throw fs::filesystem_error("status", target, error);
        }
        const fs::path download(target.string() + DownloadExtension);
        CarryPermissions(status, entry.name, download);
        if (fs::exists(status)) {
            fs::rename(target, fs::path(target.string() + LeftoverExtension));
        }
        fs::rename(download, target);
    }

    localList.Apply(remoteList);
    // The installed files were verified against these digests: the cache can
    // say so at once instead of trusting write times that may not have moved.
    localList.RecordInstalled(remoteList, [this](const FileEntry& entry) {
        return static_cast<std::int64_t>(fs::last_write_time(PathOfName(root, entry.name)));
    });
    if (localList.IsModified() && !localList.Save()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not save the list cache file Update.db");
        message = MessageError;
        return false;
    }
    return true;
}

void Updater::LaunchShell(int argc, char** argv)
{
    if (!launchAllowed) {
        return;
    }
    std::string parameters = std::string(LaunchPrefix) + AUS_LAUNCH_TOKEN;
    for (int i = 1; i < argc; ++i) {
        parameters += ' ';
        parameters += argv[i];
    }
    const auto result =
        platform::ShellExecuteA("open", GameShell, parameters.c_str(), nullptr, platform::ShowCommand::Show);
    if (!platform::ShellExecuteSucceeded(result)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Could not start %s (%ld)", GameShell,
                    static_cast<long>(result));
    }
    reporter->Close();
}

} // namespace launcher

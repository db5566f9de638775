// The real launcher.exe, headless, against the real aus-server.
#include "e2e/Sandbox.hpp"
#include "update/FileList.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>

namespace e2e {
namespace {

// These log lines mark the update phases that the tests look for or close on.
const std::string StatusChecking = "Status: Checking for updates...";
const std::string StatusDownloading = "Status: Downloading updates...";
const std::string StatusInstalling = "Status: Installing updates...";
const std::string StatusError = "Status: An error has occurred";

std::string ReadProgram(const char* path)
{
    return ReadFile(path);
}

// Version 1 of a small game: nested folders, a file above 2 MiB, an empty file,
// an optional file named by the manifest, and the game stand-in.
void WriteVersionOne(const fs::path& directory)
{
    WriteFile(directory / "bin" / "dEveve.exe", ReadProgram(AUS_STAND_IN_PROGRAM));
    WriteFile(directory / "readme.txt", "version 1\n");
    WriteFile(directory / "data" / "small.txt", PatternText(1000, 1));
    WriteFile(directory / "data" / "big.bin", PatternText(2 * 1024 * 1024 + 12345, 2));
    WriteFile(directory / "data" / "levels" / "one.lvl", PatternText(5000, 3));
    WriteFile(directory / "data" / "empty.dat", "");
    WriteFile(directory / "options.cfg", "volume=10\n");
    WriteFile(directory / "manifest",
              "[version]\nmajor=1\nminor=0\nrevision=7\n[deploy]\noptional=options.cfg\n");
}

// Version 2: a changed small file, a changed large file, a new file in a new folder,
// and a new optional file content.
void WriteVersionTwo(const fs::path& directory)
{
    // Version 2 starts from version 1 and overwrites only what changes.
    WriteVersionOne(directory);
    WriteFile(directory / "data" / "small.txt", PatternText(1200, 11));
    // The same length and seed as version 1, with one byte flipped at offset 2,097,159, past the 2
    // MiB mark. The size stays equal and only the content differs.
    std::string big = PatternText(2 * 1024 * 1024 + 12345, 2);
    big[2 * 1024 * 1024 + 7] ^= 0x5A;
    WriteFile(directory / "data" / "big.bin", big);
    WriteFile(directory / "newdir" / "sub" / "new.txt", "brand new\n");
    WriteFile(directory / "options.cfg", "volume=11\n");
}

// `files` is taken by value, so the caller's map is left untouched; names that are missing are
// ignored.
std::map<std::string, std::string> Without(std::map<std::string, std::string> files,
                                           std::initializer_list<std::string> names)
{
    for (const auto& name : names) {
        files.erase(name);
    }
    return files;
}

std::vector<std::string> ExpectedGameArguments(std::initializer_list<std::string> tail)
{
    // The game receives "--lg" and LaunchToken() first, then the launcher's own arguments in their
    // order.
    std::vector<std::string> arguments{"--lg", LaunchToken()};
    arguments.insert(arguments.end(), tail);
    return arguments;
}

// Files older than the run, so that write times tell changes apart.
void AgeTree(const fs::path& directory)
{
    // The time is set one hour back. symlink_status keeps links out, so no write time is set
    // through a link.
    const std::time_t past = std::time(nullptr) - 3600;
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        if (fs::is_regular_file(it->symlink_status())) {
            fs::last_write_time(it->path(), past);
        }
    }
}

TEST(Update, FreshInstallMatchesTheDeploymentAndHandsOver)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    // The arguments with spaces and quotes must reach the game as the same three arguments.
    const auto run = sandbox.RunLauncher({.arguments = {"-x", "two words", "say \"hi\""}});

    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
    // Optional files are never downloaded.
    EXPECT_EQ(Differences(sandbox.InstalledFiles(), Without(sandbox.DeploymentFiles(), {"options.cfg"})),
              std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(sandbox.Root() / "Update.db"));
    EXPECT_EQ(sandbox.GameArguments(), ExpectedGameArguments({"-x", "two words", "say \"hi\""}));

    // The second run finds the installation current, so it checks but never downloads.
    const auto second = sandbox.RunLauncher();
    ASSERT_EQ(second.exitCode, 0) << second.log;
    EXPECT_NE(second.log.find(StatusChecking), std::string::npos);
    EXPECT_EQ(second.log.find(StatusDownloading), std::string::npos) << "nothing to do: " << second.log;
    EXPECT_EQ(Differences(sandbox.InstalledFiles(), Without(sandbox.DeploymentFiles(), {"options.cfg"})),
              std::vector<std::string>{});
}

TEST(Update, WithoutArgumentsTheGameGetsOnlyTheLaunchArgument)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    const auto run = sandbox.RunLauncher();
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(sandbox.GameArguments(), ExpectedGameArguments({}));
}

TEST(Update, IncrementalUpdateKeepsOldVersionsUntilTheNextStart)
{
    Sandbox sandbox;
    WriteVersionTwo(sandbox.Deployment());
    // The root holds version 1 plus a file of the player's. The deployment holds version 2.
    WriteVersionOne(sandbox.Root());
    WriteFile(sandbox.Root() / "local-only.txt", "mine\n");
    AgeTree(sandbox.Root());
    const std::string oldSmall = ReadFile((sandbox.Root() / "data" / "small.txt").string());
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    const auto run = sandbox.RunLauncher();
    ASSERT_EQ(run.exitCode, 0) << run.log;
    auto installed = sandbox.InstalledFiles();
    // `installed` is a copy, so operator[] adding an empty entry for a missing name does not touch
    // the disk.
    EXPECT_EQ(installed["data/small.txt.$$$"], oldSmall);
    EXPECT_TRUE(installed.count("data/big.bin.$$$"));
    // The optional file that differs locally was moved aside, not replaced.
    EXPECT_EQ(installed["options.cfg.$$$"], "volume=10\n");
    EXPECT_EQ(installed.count("options.cfg"), 0u);
    EXPECT_EQ(installed["local-only.txt"], "mine\n");

    // The second start sweeps the .$$$ files. Nothing is left to download, and local-only.txt
    // survives both runs.
    const auto second = sandbox.RunLauncher();
    ASSERT_EQ(second.exitCode, 0) << second.log;
    EXPECT_EQ(second.log.find(StatusDownloading), std::string::npos) << second.log;
    auto expected = Without(sandbox.DeploymentFiles(), {"options.cfg"});
    expected["local-only.txt"] = "mine\n";
    EXPECT_EQ(Differences(sandbox.InstalledFiles(), expected), std::vector<std::string>{});
}

// ".upd" files of the player's or the operator's are never taken for the
// launcher's leftovers. A leftover of its own goes once the server no longer
// lists its file, and a game file named like a download is installed as any other.
TEST(Update, OnlyTheLaunchersOwnDownloadsAreSwept)
{
    Sandbox sandbox;
    WriteVersionTwo(sandbox.Deployment());
    // A game file whose name ends in .upd must be installed like any other file.
    WriteFile(sandbox.Deployment() / "readme.upd", "a file of the game\n");
    WriteVersionOne(sandbox.Root());
    WriteFile(sandbox.Root() / "saves" / "profile.upd", "the player's\n");
    WriteFile(sandbox.Root() / "bin" / "notes.upd", "the operator's\n");
    // Left by a run cut off while it downloaded a file that this release drops.
    WriteFile(sandbox.Root() / "dropped.dat.upd", "partial");
    // Downloads.db names dropped.dat.upd as the launcher's own download, which makes it a leftover
    // to remove. The two other .upd files are not listed in it.
    WriteFile(sandbox.Root() / "Downloads.db", "aus downloads 1\ndropped.dat.upd\nend\n");
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    const auto run = sandbox.RunLauncher();
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
    const auto second = sandbox.RunLauncher();
    ASSERT_EQ(second.exitCode, 0) << second.log;

    auto expected = Without(sandbox.DeploymentFiles(), {"options.cfg"});
    expected["saves/profile.upd"] = "the player's\n";
    expected["bin/notes.upd"] = "the operator's\n";
    EXPECT_EQ(Differences(sandbox.InstalledFiles(), expected), std::vector<std::string>{});
    // Downloads.db is gone once every download it records has been installed or swept.
    EXPECT_FALSE(fs::exists(sandbox.Root() / "Downloads.db")) << "every download recorded is installed";
}

// The process's umask, set while alive; the launcher started meanwhile inherits it.
class Umask
{
public:
    // ::umask sets the process-wide mask and returns the previous one, which the destructor puts
    // back. Copying is deleted so the mask is restored only once.
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous;
};

unsigned ModeOf(const fs::path& path)
{
    // info starts zeroed, so a failed stat is reported by EXPECT_EQ and then returns mode 0.
    struct stat info = {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return static_cast<unsigned>(info.st_mode) & 07777;
}

// A game that runs as another user must read what the launcher installs: a
// new file gets the mode the umask gives a new file, a replaced one keeps its own.
TEST(Update, InstalledFilesGetTheModeTheUmaskGivesANewFile)
{
    struct Case
    {
        const char* what;
        mode_t umask;
        unsigned data;
        unsigned program;
    };
    // The new modes are 0666 & ~022 = 0644 and 0777 & ~022 = 0755; with 077 they are 0600 and
    // 0700.
    const Case cases[] = {{"umask 022", 022, 0644, 0755}, {"umask 077", 077, 0600, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        WriteFile(sandbox.Deployment() / "data" / "new.dat", "new\n");
        WriteFile(sandbox.Deployment() / "bin" / "new.exe", "a program\n");
        WriteFile(sandbox.Deployment() / "kept.txt", "version 2\n");
        WriteFile(sandbox.Root() / "kept.txt", "version 1\n");
        // kept.txt is replaced with version 2 but must keep this 0640 mode, whatever the umask.
        fs::permissions(sandbox.Root() / "kept.txt", static_cast<fs::perms>(0640));
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server.Port());

        LauncherRun run;
        {
            // The mask is set only for the launcher's run and is restored before the checks.
            const Umask mask(c.umask);
            run = sandbox.RunLauncher();
        }
        ASSERT_EQ(run.exitCode, 0) << run.log;
        ASSERT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
        EXPECT_EQ(ModeOf(sandbox.Root() / "data" / "new.dat"), c.data);
        EXPECT_EQ(ModeOf(sandbox.Root() / "bin" / "new.exe"), c.program);
        EXPECT_EQ(ModeOf(sandbox.Root() / "kept.txt"), 0640u);
        EXPECT_EQ(ReadFile(sandbox.Root() / "kept.txt"), "version 2\n");
    }
}

TEST(Update, TheLauncherReplacesItselfAndTheGameShell)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    const std::string launcher = ReadProgram(AUS_LAUNCHER_PROGRAM);
    const std::string game = ReadProgram(AUS_STAND_IN_PROGRAM);
    // Trailing bytes leave a program runnable and make each version distinct.
    WriteFile(sandbox.Deployment() / "bin" / "launcher.exe", launcher + "version 2");
    WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", game + "version 2");
    WriteFile(sandbox.Bin() / "launcher.exe", launcher + "version 1");
    WriteFile(sandbox.Bin() / "dEveve.exe", game + "version 1");
    // owner_all gives 0700, so the copies in bin can be run.
    fs::permissions(sandbox.Bin() / "launcher.exe", fs::perms::owner_all);
    fs::permissions(sandbox.Bin() / "dEveve.exe", fs::perms::owner_all);
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    // The launcher runs from its copy in bin, which it must replace with version 2 while it is
    // running.
    const auto run = sandbox.RunLauncher({.program = (sandbox.Bin() / "launcher.exe").string()});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(ReadFile((sandbox.Bin() / "launcher.exe").string()), launcher + "version 2");
    EXPECT_EQ(ReadFile((sandbox.Bin() / "dEveve.exe").string()), game + "version 2");
    EXPECT_EQ(sandbox.GameArguments(), ExpectedGameArguments({}));

    const auto second = sandbox.RunLauncher({.program = (sandbox.Bin() / "launcher.exe").string()});
    ASSERT_EQ(second.exitCode, 0) << second.log;
    // The start after the self-replacement sweeps the old launcher that was kept as
    // launcher.exe.$$$.
    EXPECT_FALSE(fs::exists(sandbox.Bin() / "launcher.exe.$$$")) << second.log;
}

TEST(Update, BrokenSettingsShowTheReinstallMessageAndNeverHandOver)
{
    Sandbox sandbox;
    sandbox.InstallGameStandIn();
    // A line without '=' makes Settings.ini unreadable, so the launcher stops before contacting
    // any server.
    WriteFile(sandbox.Bin() / "Settings.ini", "[AUS]\nthis line has no equals sign\n");

    const auto run =
        sandbox.RunLauncher({.timeout = std::chrono::seconds(30),
                             .terminateOn = "Status: Something went wrong. Please reinstall application"});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("Settings.ini error: "), std::string::npos) << run.log;
    EXPECT_FALSE(sandbox.GameStarted());
}

TEST(Update, TheStartRemovesEveryLeftoverBelowTheRoot)
{
    Sandbox sandbox;
    sandbox.InstallGameStandIn();
    sandbox.WriteSettings(UnusedPort());
    // The cases cover the .$$$ suffix on a file, on a nested file, on a bare name and on a folder,
    // plus names that only contain .$$$ and an unrecorded .upd file.
    for (const char* name : {"a.$$$", "dir/b.$$$", ".$$$", "c.$$$.txt", "d.upd", "moved.$$$/inner.txt"}) {
        WriteFile(sandbox.Root() / name, name);
    }

    const auto run =
        sandbox.RunLauncher({.timeout = std::chrono::seconds(30),
                             .terminateOn = "Status: Couldn't connect to the auto-update server"});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    // A folder named moved.$$$ goes with its contents.
    for (const char* gone : {"a.$$$", "dir/b.$$$", ".$$$", "moved.$$$"}) {
        EXPECT_FALSE(fs::exists(sandbox.Root() / gone)) << gone;
    }
    // "c.$$$.txt" does not end in .$$$, and d.upd is in no Downloads.db. "dir" stays although its
    // only file was swept.
    for (const char* kept : {"c.$$$.txt", "d.upd", "dir"}) {
        EXPECT_TRUE(fs::exists(sandbox.Root() / kept)) << kept;
    }
    // The list built for want of a cache lists the disk after the sweep: no leftover in it.
    FileList cache(sandbox.Root().string());
    // With no server reachable, the cache was built from the disk after the sweep. Names use
    // backslashes, and the two bin files come from the sandbox's setup.
    ASSERT_TRUE(cache.ReadCache());
    std::vector<std::string> cached;
    for (const FileEntry& entry : cache.Entries()) {
        cached.push_back(entry.name);
    }
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached,
              (std::vector<std::string>{"bin\\Settings.ini", "bin\\dEveve.exe", "c.$$$.txt", "d.upd"}));
    // Closed during the message: the worker is interrupted and never hands over.
    EXPECT_FALSE(sandbox.GameStarted());
}

// Links planted in the installation lead nowhere: a folder that is a link
// fails the download with its path in the log, a link named as a download is
// replaced rather than written through, and a link named ".$$$" goes without
// its folder's files.
TEST(Update, NoWriteFollowsALinkPlantedInTheInstallation)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    const fs::path elsewhere = sandbox.Directory() / "elsewhere";
    WriteFile(elsewhere / "small.txt", "private");
    WriteFile(elsewhere / "secret.txt", "private");
    WriteFile(elsewhere / "kept" / "inner.txt", "private");
    // data is a link to a folder outside the root, so writing data/small.txt would escape the
    // installation.
    fs::create_directory_symlink(elsewhere, sandbox.Root() / "data");
    // A link named as readme.txt's download: writing through it would overwrite secret.txt.
    fs::create_symlink(elsewhere / "secret.txt", sandbox.Root() / "readme.txt.upd");
    fs::create_directory_symlink(elsewhere / "kept", sandbox.Root() / "x.$$$");

    const auto run = sandbox.RunLauncher({.timeout = std::chrono::seconds(60), .terminateOn = StatusError});

    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("Download failed: Could not create file: " + (sandbox.Root() / "data").string()),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find((sandbox.Root() / "data").string() + " is a link, not followed"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << run.log;
    for (const char* name : {"small.txt", "secret.txt", "kept/inner.txt"}) {
        EXPECT_EQ(ReadFile((elsewhere / name).string()), "private") << name;
    }
    // elsewhere still holds exactly its three entries (small.txt, secret.txt and kept), so nothing
    // was created there.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 3);
    // symlink_status looks at the link itself, so this checks that the x.$$$ link is gone while
    // kept/inner.txt stays, as checked above.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.Root() / "x.$$$")));
    EXPECT_TRUE(fs::is_symlink(sandbox.Root() / "data"));
}

TEST(Update, NoServerShowsTheMessageForTwentySecondsThenHandsOver)
{
    Sandbox sandbox;
    sandbox.InstallGameStandIn();
    sandbox.WriteSettings(UnusedPort());

    const auto started = std::chrono::steady_clock::now();
    const auto run = sandbox.RunLauncher({.timeout = std::chrono::seconds(60)});
    // duration_cast rounds toward zero, so 19 allows a wait of 19.x seconds to pass.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("Status: Couldn't connect to the auto-update server"), std::string::npos)
        << run.log;
    EXPECT_GE(seconds.count(), 19);
    EXPECT_EQ(sandbox.GameArguments(), ExpectedGameArguments({}));
}

TEST(Update, ASettingsUpdateThatChangesThePortRestartsTheLauncher)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    // Port 1 cannot be the server's. Only the merged SettingsUpdate.ini points the launcher at the
    // real port.
    sandbox.WriteSettings(1);
    WriteFile(sandbox.Bin() / "SettingsUpdate.ini", "[AUS]\nport=" + std::to_string(server.Port()) + "\n");
    // The launcher runs from a copy in bin, beside the Settings.ini it rewrites.
    WriteFile(sandbox.Bin() / "launcher.exe", ReadProgram(AUS_LAUNCHER_PROGRAM));
    fs::permissions(sandbox.Bin() / "launcher.exe", fs::perms::owner_all);

    const auto run = sandbox.RunLauncher({.program = (sandbox.Bin() / "launcher.exe").string()});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("Settings.ini update: client will be closed for restart"), std::string::npos)
        << run.log;
    // The restarted launcher runs the update and hands over.
    EXPECT_TRUE(WaitForText((sandbox.Bin() / "dEveve.record").string(), "end", std::chrono::seconds(60)));
    EXPECT_NE(
        ReadFile((sandbox.Bin() / "Settings.ini").string()).find("port=" + std::to_string(server.Port())),
        std::string::npos);
    EXPECT_EQ(sandbox.InstalledFiles().count("data/big.bin"), 1u);
}

TEST(Update, AServerKilledDuringTheDownloadIsAnErrorAndTheNextRunConverges)
{
    Sandbox sandbox;
    WriteVersionOne(sandbox.Deployment());
    // Eight parts of 8 MiB (64 MiB) served in 4096-byte chunks keep the download running long
    // enough to kill the server in the middle of it.
    for (int i = 0; i < 8; ++i) {
        WriteFile(sandbox.Deployment() / "bulk" / ("part" + std::to_string(i) + ".bin"),
                  PatternText(8 * 1024 * 1024, 100 + i));
    }
    auto server = std::make_unique<ServerProcess>(sandbox.Deployment(), sandbox.Directory(),
                                                  std::vector<std::string>{"--chunk-size", "4096"});
    sandbox.WriteSettings(server->Port());
    auto* serverPointer = server.get();

    // This thread watches the launcher's log and kills the server with SIGKILL once downloading
    // shows. If the text never appears within 60 s, it does nothing.
    std::thread killer([&] {
        if (WaitForText((sandbox.Directory() / "launcher-1.log").string(), StatusDownloading,
                        std::chrono::seconds(60))) {
            serverPointer->Signal(SIGKILL);
        }
    });
    const auto run = sandbox.RunLauncher({.timeout = std::chrono::seconds(60), .terminateOn = StatusError});
    // The thread is joined before `server` is replaced below, so serverPointer never outlives the
    // server it points to.
    killer.join();
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << "nothing unverified installed";

    server = std::make_unique<ServerProcess>(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    const auto again = sandbox.RunLauncher();
    ASSERT_EQ(again.exitCode, 0) << again.log;
    auto installed = sandbox.InstalledFiles();
    // Any .upd file is dropped before comparing, so only the installed game files must match the
    // deployment.
    for (auto it = installed.begin(); it != installed.end();) {
        it = it->first.ends_with(".upd") ? installed.erase(it) : std::next(it);
    }
    EXPECT_EQ(Differences(installed, Without(sandbox.DeploymentFiles(), {"options.cfg"})),
              std::vector<std::string>{})
        << again.log;
}

} // namespace
} // namespace e2e

// The update sequence in this process, on a real installation against a real
// loopback server, with a failure injected at each step: every way a run ends,
// with the status line it leaves, whether the game shell starts, and the files
// left below the root.
#include "e2e/Sandbox.hpp"
#include "launcher/Updater.hpp"
#include "support/LogCapture.hpp"
#include "support/LyingServer.hpp"
#include "support/ScriptedServer.hpp"
#include "support/WireBytes.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using testsupport::ListingOf;
using testsupport::LyingServer;
using Files = std::map<std::string, std::string>;

const std::string Checking = "Checking for updates...";
const std::string Installing = "Installing updates...";
const std::string Error = "An error has occurred";
const std::string NoConnection = "Couldn't connect to the auto-update server";
const std::string Reinstall = "Something went wrong. Please reinstall application";

class RecordingReporter : public launcher::IReportOnProgress
{
public:
    void SetStatus(const char* text) override
    {
        std::lock_guard lock(mutex);
        statuses.emplace_back(text);
    }
    void SetProgress(float) override {}
    void Close() override
    {
        std::lock_guard lock(mutex);
        ++closes;
    }

    std::string LastStatus()
    {
        std::lock_guard lock(mutex);
        return statuses.empty() ? std::string() : statuses.back();
    }
    int Closes()
    {
        std::lock_guard lock(mutex);
        return closes;
    }

private:
    std::mutex mutex;
    std::vector<std::string> statuses;
    int closes = 0;
};

// The installation every case starts from, and the release the server lists
// unless a case says otherwise: game.dat changes, keep.txt does not.
const Files Installed{{"game.dat", "old game"}, {"keep.txt", "same"}};

std::vector<LyingServer::File> Release()
{
    return {{ListingOf(0, "game.dat", "new game"), "new game"}, {ListingOf(1, "keep.txt", "same"), "same"}};
}

// One run's world: the installation, the Updater's seams and the server.
struct World
{
    e2e::Sandbox sandbox;
    launcher::UpdaterSeams seams;
    std::shared_ptr<void> server;

    World()
    {
        seams.root = sandbox.Root();
        seams.messageWait = std::chrono::milliseconds(1);
        ServeAt(e2e::UnusedPort());
    }

    void ServeAt(std::uint16_t port)
    {
        seams.serverAddress = [port] { return launcher::ServerAddress{"127.0.0.1", std::to_string(port)}; };
    }
    void Serve(std::vector<LyingServer::File> files, std::uint8_t listFlags = 1)
    {
        auto fake = std::make_shared<LyingServer>(std::move(files), listFlags);
        ServeAt(fake->Port());
        server = fake;
    }
    // A server that reads the hello and then runs `script`.
    void Script(testsupport::Script script)
    {
        script.insert(script.begin(),
                      [](testsupport::ScriptedConnection& connection) { connection.ReceivePacket(); });
        auto scripted = std::make_shared<testsupport::ScriptedServer>(std::move(script));
        ServeAt(scripted->Port());
        server = scripted;
    }
    // Changes the installation once the check step is over, before the connection is made.
    void AfterTheCheck(std::function<void(const fs::path& root)> change)
    {
        seams.connect = [connect = seams.connect, change, root = sandbox.Root()](const auto& address) {
            change(root);
            return connect(address);
        };
    }
};

// The release with one file more, which is new to the installation.
std::vector<LyingServer::File> ReleaseWithAddition()
{
    auto files = Release();
    files.push_back({ListingOf(2, "added.dat", "added"), "added"});
    return files;
}

// What the install of that release journals.
const std::string JournalOfTheAddition = "aus install journal 1\nreplace game.dat\nadd added.dat\nend\n";

// Renames from a name with one of these endings fail as a held file's do:
// the first `times` attempts, or every one when `times` is negative.
Renamer Holding(std::vector<std::string> endings, int times = -1)
{
    auto refused = std::make_shared<int>(0);
    return Renamer(
        [endings, times, refused](const fs::path& from, const fs::path& to) {
            for (const auto& ending : endings) {
                if (from.string().ends_with(ending) && (times < 0 || (*refused)++ < times)) {
                    return boost::system::errc::make_error_code(boost::system::errc::device_or_resource_busy);
                }
            }
            return Renamer::SystemRename(from, to);
        },
        {std::chrono::milliseconds(1), std::chrono::milliseconds(4), std::chrono::milliseconds(50)});
}

struct OutcomeCase
{
    const char* name;
    std::function<void(World&)> arrange;
    // The status line at the end: the message, or the last step's status.
    std::string status;
    bool gameStarts;
    // Regular files below the root afterwards, the list cache aside.
    Files files;
};

void PrintTo(const OutcomeCase& c, std::ostream* out)
{
    *out << c.name;
}

void WriteFiles(const fs::path& root, const Files& files)
{
    for (const auto& [name, bytes] : files) {
        e2e::WriteFile(root / name, bytes);
    }
}

Files With(Files files, const Files& changes)
{
    for (const auto& [name, bytes] : changes) {
        files[name] = bytes;
    }
    return files;
}

// The launcher's record of its own downloads, as a run writes it: names in byte order.
std::string RecordOf(const std::vector<std::string>& names)
{
    std::string text = "aus downloads 1\n";
    for (const std::string& name : names) {
        text += name + "\n";
    }
    return text + "end\n";
}

void MakeDirectoryWithAFile(const fs::path& directory)
{
    e2e::WriteFile(directory / "inside", "x");
}

testsupport::Bytes FileListReply(std::uint8_t flags, std::uint8_t kind, std::uint32_t count)
{
    testsupport::Bytes body;
    testsupport::WriteUint32(body, count);
    return testsupport::PacketBytes(flags, kind, body);
}

const OutcomeCase Cases[] = {
    {"UpToDate",
     [](World& world) {
         world.Serve({{ListingOf(0, "game.dat", "old game"), "old game"},
                      {ListingOf(1, "keep.txt", "same"), "same"}});
     },
     Checking, true, Installed},
    {"Installed", [](World& world) { world.Serve(Release()); }, Installing, true,
     With(Installed, {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}})},
    {"StaleDownloadsGoOnceTheListIsIn",
     [](World& world) {
         WriteFiles(world.sandbox.Root(),
                    {{"gone.dat.upd", "x"},
                     {"keep.txt.upd", "x"},
                     {"game.dat.upd", "part"},
                     {"Downloads.db", RecordOf({"game.dat.upd", "gone.dat.upd", "keep.txt.upd"})}});
         world.Serve(Release());
     },
     Installing, true, With(Installed, {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}})},
    // Only the launcher's own downloads go: a ".upd" file its record does not
    // name is the player's or the operator's, listed or not.
    {"ThePlayersUpdFilesStayAndTheLaunchersLeftoverGoes",
     [](World& world) {
         WriteFiles(world.sandbox.Root(), {{"saves/profile.upd", "profile"},
                                           {"bin/notes.upd", "notes"},
                                           {"keep.txt.upd", "mine"},
                                           {"gone.dat.upd", "x"},
                                           {"Downloads.db", RecordOf({"gone.dat.upd"})}});
         world.Serve(Release());
     },
     Installing, true,
     With(Installed, {{"game.dat", "new game"},
                      {"game.dat.$$$", "old game"},
                      {"saves/profile.upd", "profile"},
                      {"bin/notes.upd", "notes"},
                      {"keep.txt.upd", "mine"}})},
    // A name ending in ".upd" is a file of the game like any other, unless
    // the file whose download it would be is listed too.
    {"AFileNamedLikeADownloadIsInstalled",
     [](World& world) {
         WriteFiles(world.sandbox.Root(), {{"notes.upd", "notes"}});
         auto files = Release();
         files.push_back({ListingOf(2, "readme.upd", "read me"), "read me"});
         files.push_back({ListingOf(3, "data.upd\\level.dat", "level"), "level"});
         world.Serve(files);
     },
     Installing, true,
     With(Installed, {{"game.dat", "new game"},
                      {"game.dat.$$$", "old game"},
                      {"notes.upd", "notes"},
                      {"readme.upd", "read me"},
                      {"data.upd/level.dat", "level"}})},
    // Beside it, a listed "N.upd" would be N's download: the whole list is
    // refused and nothing is swept.
    {"AListNamingAFileBesideItsDownloadIsRefused",
     [](World& world) {
         WriteFiles(world.sandbox.Root(), {{"game.dat.upd", "part"},
                                           {"notes.upd", "notes"},
                                           {"Downloads.db", RecordOf({"game.dat.upd", "notes.upd"})}});
         auto files = Release();
         files.push_back({ListingOf(2, "GAME.DAT.upd", "evil"), "evil"});
         world.Serve(files);
     },
     Error, true,
     With(Installed, {{"game.dat.upd", "part"},
                      {"notes.upd", "notes"},
                      {"Downloads.db", RecordOf({"game.dat.upd", "notes.upd"})}})},
    {"StaleDownloadsGoWhenUpToDate",
     [](World& world) {
         WriteFiles(world.sandbox.Root(), {{"gone.dat.upd", "x"},
                                           {"game.dat.upd", "part"},
                                           {"Downloads.db", RecordOf({"game.dat.upd", "gone.dat.upd"})}});
         world.Serve({{ListingOf(0, "game.dat", "old game"), "old game"},
                      {ListingOf(1, "keep.txt", "same"), "same"}});
     },
     Checking, true, Installed},
    {"StaleDownloadsStayWhenTheListIsRefused",
     [](World& world) {
         WriteFiles(world.sandbox.Root(),
                    {{"gone.dat.upd", "x"}, {"Downloads.db", RecordOf({"gone.dat.upd"})}});
         auto files = Release();
         files.push_back({ListingOf(2, "..\\evil", "evil"), "evil"});
         world.Serve(files);
     },
     Error, true, With(Installed, {{"gone.dat.upd", "x"}, {"Downloads.db", RecordOf({"gone.dat.upd"})}})},
    {"CacheNotSavedAfterTheCheck",
     [](World& world) {
         MakeDirectoryWithAFile(world.sandbox.Root() / "Update.db");
         world.Serve(Release());
     },
     Error, true, Installed},
    {"CacheNotSavedAfterTheInstall",
     [](World& world) {
         world.Serve(Release());
         world.AfterTheCheck([](const fs::path& root) {
             fs::remove(root / "Update.db");
             MakeDirectoryWithAFile(root / "Update.db");
         });
     },
     Error, true, With(Installed, {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}})},
    {"SettingsUnreadable",
     [](World& world) {
         world.Serve(Release());
         world.seams.serverAddress = []() -> launcher::ServerAddress {
             throw std::runtime_error("Settings.ini error");
         };
     },
     Reinstall, false, Installed},
    {"SettingsFailWithoutAStandardException",
     [](World& world) { world.seams.serverAddress = []() -> launcher::ServerAddress { throw 42; }; },
     Reinstall, false, Installed},
    {"NoServerListening", [](World&) {}, NoConnection, true, Installed},
    {"ListWithoutTheReplyFlag", [](World& world) { world.Serve(Release(), 0); }, Error, true, Installed},
    {"ReplyOfAnotherKind",
     [](World& world) { world.Script({testsupport::steps::Send(FileListReply(1, 11, 0))}); }, Error, true,
     Installed},
    {"ListNamingAFileOutsideTheRoot",
     [](World& world) {
         auto files = Release();
         files.push_back({ListingOf(2, "..\\evil", "evil"), "evil"});
         world.Serve(files);
     },
     Error, true, Installed},
    {"DownloadRefused",
     [](World& world) {
         auto files = Release();
         files[0].errorCode = 5;
         world.Serve(files);
     },
     // Recorded before it was made, the download stays recorded; the next
     // start forgets it, as it is not there.
     Error, true, With(Installed, {{"Downloads.db", RecordOf({"game.dat.upd"})}})},
    {"DownloadDiffersFromTheList",
     [](World& world) {
         auto files = Release();
         files[0].bytes = "NEW GAME";
         world.Serve(files);
     },
     Error, true,
     With(Installed, {{"game.dat.upd.$$$", "NEW GAME"}, {"Downloads.db", RecordOf({"game.dat.upd"})}})},
    // No memory, or no thread to hash on: nothing unchecked is installed, and
    // the game starts on the installation as it is.
    {"CheckOfTheDownloadsFails",
     [](World& world) {
         world.Serve(Release());
         world.seams.findMismatches = [](const auto&) -> std::vector<std::size_t> { throw std::bad_alloc(); };
     },
     Error, true,
     With(Installed, {{"game.dat.upd", "new game"}, {"Downloads.db", RecordOf({"game.dat.upd"})}})},
    {"FileNotRequiredCannotMoveAside",
     [](World& world) {
         e2e::WriteFile(world.sandbox.Root() / "options.cfg", "mine");
         auto files = Release();
         files.push_back({ListingOf(2, "options.cfg", "theirs", false), "theirs"});
         world.Serve(files);
         world.AfterTheCheck([](const fs::path& root) { MakeDirectoryWithAFile(root / "options.cfg.$$$"); });
     },
     Error, true,
     With(Installed, {{"options.cfg", "mine"},
                      {"options.cfg.$$$/inside", "x"},
                      {"Downloads.db", RecordOf({"game.dat.upd"})}})},
    {"ServerHangsUpAfterTheHello", [](World& world) { world.Script({testsupport::steps::Close()}); }, Error,
     false, Installed},
    {"ListShorterThanItsCount",
     [](World& world) { world.Script({testsupport::steps::Send(FileListReply(1, 10, 1))}); }, Error, false,
     Installed},
    {"LeftoverInTheWayOfTheInstallGoes",
     [](World& world) {
         world.Serve(Release());
         world.AfterTheCheck([](const fs::path& root) { MakeDirectoryWithAFile(root / "game.dat.$$$"); });
     },
     Installing, true, With(Installed, {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}})},
    {"InstallWaitsForAFileHeldForAMoment",
     [](World& world) {
         world.Serve(Release());
         world.seams.renamer = Holding({"game.dat"}, 3);
     },
     Installing, true, With(Installed, {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}})},
    {"InstallFailsForGoodAndIsUndone",
     [](World& world) {
         world.Serve(ReleaseWithAddition());
         world.seams.renamer = Holding({"added.dat.upd"});
     },
     Error, true,
     With(Installed, {{"game.dat.upd", "new game"},
                      {"added.dat.upd", "added"},
                      {"Downloads.db", RecordOf({"added.dat.upd", "game.dat.upd"})}})},
    {"InstallAndItsUndoFail",
     [](World& world) {
         world.Serve(ReleaseWithAddition());
         world.seams.renamer = Holding({"added.dat.upd", "game.dat.$$$"});
     },
     // The undo stops half way through game.dat; the journal stays for the next start.
     Error, false,
     Files{{"keep.txt", "same"},
           {"game.dat.upd", "new game"},
           {"game.dat.$$$", "old game"},
           {"added.dat.upd", "added"},
           {"Install.journal", JournalOfTheAddition},
           {"Downloads.db", RecordOf({"added.dat.upd", "game.dat.upd"})}}},
    {"InterruptedInstallIsUndoneAtTheStart",
     [](World& world) {
         const fs::path root = world.sandbox.Root();
         fs::rename(root / "game.dat", root / "game.dat.$$$");
         e2e::WriteFile(root / "game.dat", "new game");
         e2e::WriteFile(root / "added.dat", "added");
         e2e::WriteFile(root / "Install.journal", JournalOfTheAddition);
         // Recorded by the run that downloaded them.
         e2e::WriteFile(root / "Downloads.db", RecordOf({"added.dat.upd", "game.dat.upd"}));
         world.Serve({{ListingOf(0, "game.dat", "old game"), "old game"},
                      {ListingOf(1, "keep.txt", "same"), "same"}});
     },
     // The previous version is back, and up to date: the downloads the undo
     // made of the new files go with the other unused ones.
     Checking, true, Installed},
    {"NoRoomForTheDownloads",
     [](World& world) {
         world.Serve(Release());
         world.seams.spaceCheck =
             SpaceCheck([](const fs::path&, boost::system::error_code&) { return 4096u; });
     },
     Error, true, Installed},
};

class UpdateSequence : public ::testing::TestWithParam<OutcomeCase>
{
};

TEST_P(UpdateSequence, EndsWithItsStatusHandOverAndFiles)
{
    const OutcomeCase& c = GetParam();
    World world;
    WriteFiles(world.sandbox.Root(), Installed);
    c.arrange(world);
    std::vector<std::string> started;
    world.seams.startGameShell = [&started](const std::string& parameters) -> std::intptr_t {
        started.push_back(parameters);
        return 42;
    };
    RecordingReporter reporter;

    std::string tail = "two words";
    char program[] = "launcher.exe";
    char* argv[] = {program, tail.data(), nullptr};
    launcher::Updater(&reporter, world.seams).Run(2, argv);

    EXPECT_EQ(reporter.LastStatus(), c.status);
    if (c.gameStarts) {
        EXPECT_EQ(started, std::vector<std::string>{"--lg " + e2e::LaunchToken() + " two words"});
        EXPECT_EQ(reporter.Closes(), 1);
    } else {
        EXPECT_EQ(started, std::vector<std::string>{});
        EXPECT_EQ(reporter.Closes(), 0) << "the window keeps the message";
    }
    auto files = e2e::TreeOf(world.sandbox.Root());
    std::erase_if(files, [](const auto& file) { return file.first.starts_with("Update.db"); });
    EXPECT_EQ(e2e::Differences(files, c.files), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(world.sandbox.Directory() / "evil"));
}

// The downloads are checked in groups: a bad file far into a large release
// is the one moved aside, and nothing is installed.
TEST(UpdateCheck, FindsTheBadFileAmongThousands)
{
    World world;
    WriteFiles(world.sandbox.Root(), Installed);
    constexpr int Count = 2500;
    constexpr int Bad = 2100;
    std::vector<LyingServer::File> files;
    Files expected = Installed;
    for (int i = 0; i < Count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        const std::string content = "content " + std::to_string(i);
        files.push_back({ListingOf(static_cast<std::uint16_t>(i), name, content), content});
        expected[name + (i == Bad ? ".upd.$$$" : ".upd")] = i == Bad ? "CONTENT" : content;
    }
    files[Bad].bytes = "CONTENT";
    world.Serve(files);
    world.seams.startGameShell = [](const std::string&) -> std::intptr_t { return 42; };
    RecordingReporter reporter;
    char program[] = "launcher.exe";
    char* argv[] = {program, nullptr};
    launcher::Updater(&reporter, world.seams).Run(1, argv);

    EXPECT_EQ(reporter.LastStatus(), Error);
    auto tree = e2e::TreeOf(world.sandbox.Root());
    std::erase_if(tree, [](const auto& file) {
        return file.first.starts_with("Update.db") || file.first == "Downloads.db";
    });
    EXPECT_EQ(e2e::Differences(tree, expected), std::vector<std::string>{});
}

// Whatever is in the place of the record of downloads, the update goes on:
// the damage is logged, and every ".upd" file the run does not download is
// left alone, since none is known to be the launcher's.
TEST(RecordOfDownloads, ADamagedOneIsLoggedAndTheUpdateGoesOn)
{
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& root)> damage;
        const char* logged;
        // Files of the damage that stay.
        Files stays;
    };
    const Case cases[] = {
        {"truncated",
         [](const fs::path& root) { e2e::WriteFile(root / "Downloads.db", "aus downloads 1\ngone"); },
         "Downloads.db is damaged",
         {}},
        {"a folder", [](const fs::path& root) { MakeDirectoryWithAFile(root / "Downloads.db"); },
         "Could not read", Files{{"Downloads.db/inside", "x"}}},
        {"a link",
         [](const fs::path& root) {
             e2e::WriteFile(root.parent_path() / "elsewhere", RecordOf({"gone.dat.upd"}));
             fs::create_symlink(root.parent_path() / "elsewhere", root / "Downloads.db");
         },
         "a link in place of the file",
         {}},
        {"a FIFO",
         [](const fs::path& root) { ::mkfifo((root / "Downloads.db").c_str(), 0600); },
         "not a regular file",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        WriteFiles(world.sandbox.Root(), With(Installed, {{"gone.dat.upd", "x"}}));
        c.damage(world.sandbox.Root());
        world.Serve(Release());
        world.seams.startGameShell = [](const std::string&) -> std::intptr_t { return 42; };
        RecordingReporter reporter;
        char program[] = "launcher.exe";
        char* argv[] = {program, nullptr};
        testsupport::LogCapture log;
        launcher::Updater(&reporter, world.seams).Run(1, argv);

        EXPECT_EQ(reporter.LastStatus(), Installing);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        auto files = e2e::TreeOf(world.sandbox.Root());
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("Update.db"); });
        const Files expected =
            With(With(Installed, c.stays),
                 {{"game.dat", "new game"}, {"game.dat.$$$", "old game"}, {"gone.dat.upd", "x"}});
        EXPECT_EQ(e2e::Differences(files, expected), std::vector<std::string>{});
        EXPECT_EQ(e2e::ReadFile(world.sandbox.Directory() / "elsewhere"),
                  fs::exists(world.sandbox.Directory() / "elsewhere") ? RecordOf({"gone.dat.upd"}) : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdateSequence, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

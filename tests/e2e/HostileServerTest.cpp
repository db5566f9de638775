// The real launcher.exe against a server that lies: nothing outside the root is
// ever written and nothing unverified is installed.
#include "e2e/Sandbox.hpp"
#include "support/LyingServer.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace e2e {
namespace {

using testsupport::LyingServer;

// The line the launcher logs on failure. RunLauncher sends SIGTERM once it appears, standing in
// for the user closing the message.
const std::string StatusError = "Status: An error has occurred";

// One lying-server setup. fileListFlags defaults to 1, the value the well-formed cases send.
struct HostileCase
{
    const char* what;
    std::vector<LyingServer::File> files;
    std::uint8_t fileListFlags = 1;
    bool downloads = true; // whether the launcher may get as far as downloading
};

// A listing made from the true bytes, with no error code; a case then edits the bytes or the code
// to make the server lie.
LyingServer::File Served(std::uint16_t index, const std::string& name, const std::string& bytes)
{
    return {testsupport::ListingOf(index, name, bytes), bytes, 0};
}

std::vector<HostileCase> Cases()
{
    std::vector<HostileCase> cases;
    // Flags byte 0: the list lacks the reply flag, so the launcher must stop before any download.
    cases.push_back({"file list without the reply flag", {Served(0, "game.dat", "new game")}, 0, false});
    auto refused = Served(1, "game.dat", "new game");
    // The listing stays valid and only the download fails with code 5, so this case may download.
    refused.errorCode = 5;
    cases.push_back({"download refused with code 5", {Served(0, "ok.txt", "fine"), refused}});
    // Names that reach outside the root must be rejected from the list alone, so no download
    // request is allowed.
    cases.push_back({"name climbing out of the root",
                     {Served(0, "ok.txt", "fine"), Served(1, "..\\..\\evil", "evil")},
                     1,
                     false});
    cases.push_back({"name with a drive letter", {Served(0, "C:\\x", "evil")}, 1, false});
    cases.push_back({"absolute name", {Served(0, "\\tmp\\evil", "evil")}, 1, false});
    // Names that Windows makes another file, or that land on one file.
    cases.push_back({"a Windows device name",
                     {Served(0, "ok.txt", "fine"), Served(1, "data\\COM1.log", "evil")},
                     1,
                     false});
    cases.push_back({"a trailing dot", {Served(0, "game.dat.", "evil")}, 1, false});
    // The two names differ only in letter case, so on a case-insensitive file system both land on
    // one file.
    cases.push_back({"one file in two letter cases",
                     {Served(0, "game.dat", "new game"), Served(1, "GAME.DAT", "other")},
                     1,
                     false});
    // This name collides with game.dat's download, which the tests expect under game.dat.upd.
    cases.push_back({"a name beside its download",
                     {Served(0, "game.dat", "new game"), Served(1, "game.dat.upd", "evil")},
                     1,
                     false});
    cases.push_back({"a name beside its download in another letter case",
                     {Served(0, "game.dat", "new game"), Served(1, "GAME.DAT.UPD", "evil")},
                     1,
                     false});
    cases.push_back({"a folder where a file is downloaded",
                     {Served(0, "game.dat", "new game"), Served(1, "game.dat.upd\\x", "evil")},
                     1,
                     false});
    cases.push_back({"a file that another needs as folder",
                     {Served(0, "game.dat", "new game"), Served(1, "game.dat\\x", "evil")},
                     1,
                     false});
    // "NEW GAME" has the 8 bytes of "new game", so the size check passes and only the SHA-256
    // comparison can catch it.
    auto lying = Served(1, "game.dat", "new game");
    lying.bytes = "NEW GAME"; // same size, other digest
    cases.push_back({"digest mismatch", {Served(0, "ok.txt", "fine"), lying}});
    auto shortened = Served(1, "game.dat", "new game");
    // 3 bytes against a listed size of 8.
    shortened.bytes = "new";
    cases.push_back({"size mismatch", {shortened}});
    return cases;
}

TEST(HostileServer, NothingOutsideTheRootAndNothingUnverifiedIsInstalled)
{
    // Each case gets its own sandbox and server, so nothing one case leaves behind reaches the
    // next.
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        sandbox.InstallGameStandIn();
        WriteFile(sandbox.Root() / "game.dat", "old game");
        LyingServer server(c.files, c.fileListFlags);
        sandbox.WriteSettings(server.Port());
        const auto before = sandbox.InstalledFiles();

        const auto run =
            sandbox.RunLauncher({.timeout = std::chrono::seconds(30), .terminateOn = StatusError});

        // Exit code 0: the launcher ends on the SIGTERM while it shows the error, rather than
        // failing or being killed after the timeout.
        EXPECT_EQ(run.exitCode, 0) << run.log;
        EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("Status: Installing updates..."), std::string::npos) << run.log;
        // Cases with downloads set may download; only the cases rejected at the list are held to
        // zero requests.
        if (!c.downloads) {
            EXPECT_EQ(server.DownloadRequests(), 0);
        }
        // The installed files are as they were; a bad download lies aside for the sweep.
        auto after = sandbox.InstalledFiles();
        // Leftover .$$$ and .upd files are dropped from the comparison because a rejected download
        // may lie aside for a later sweep. The check below still forbids game.dat.upd.
        for (auto it = after.begin(); it != after.end();) {
            it = it->first.ends_with(".$$$") || it->first.ends_with(".upd") ? after.erase(it) : std::next(it);
        }
        EXPECT_EQ(Differences(after, before), std::vector<std::string>{});
        // These are the places one and two levels above the root, where "..\\..\\evil" and its
        // like would land.
        EXPECT_FALSE(fs::exists(sandbox.Directory() / "evil"));
        EXPECT_FALSE(fs::exists(sandbox.Root().parent_path().parent_path() / "evil"));
        EXPECT_FALSE(fs::exists(sandbox.Root() / "game.dat.upd"))
            << "an unverified download stays ready to install";
        EXPECT_FALSE(sandbox.GameStarted()) << "closed during the message: no hand-over";
    }
}

} // namespace
} // namespace e2e

// The real launcher.exe against the real aus-server when a large file changed
// a little or a download stopped part-way: only the blocks the launcher lacks
// cross the wire, and what is installed is the exact new file.
#include "e2e/DeltaRun.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(DeltaUpdate, EachEditMovesOnlyItsBlocksAndInstallsTheExactFile)
{
    const std::string old = PatternText(BigSize, 1);
    const std::string change = PatternText(Change, 2);
    struct Case
    {
        const char* what;
        std::string now;
    };
    const Case cases[] = {
        {"4 KiB overwritten", Edited(old, Middle, Change, change)},
        {"4 KiB inserted", Edited(old, Middle, 0, change)},
        {"4 KiB deleted", Edited(old, Middle, Change, "")},
        {"4 KiB appended", old + change},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        Prepare(sandbox, old, c.now);
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server.Port());

        ExpectInstalled(sandbox, sandbox.RunLauncher());
        const std::uint64_t sent = BytesSent(server);
        EXPECT_LE(sent, 2 * Change + Overhead);
        // The changed bytes themselves do cross.
        EXPECT_GE(sent, Change);
        RecordProperty(std::string("bytes sent, ") + c.what, std::to_string(sent));
    }
}

// An older server offers nothing: the launcher downloads the whole file as
// before and never sends a request that server would not know.
TEST(DeltaUpdate, AnOlderServerSendsWholeFiles)
{
    const std::string old = PatternText(BigSize, 1);
    Sandbox sandbox;
    Prepare(sandbox, old, Edited(old, Middle, Change, PatternText(Change, 2)));
    ServerProcess server(sandbox.Deployment(), sandbox.Directory(), {"--no-block-digests"});
    sandbox.WriteSettings(server.Port());

    ExpectInstalled(sandbox, sandbox.RunLauncher());
    EXPECT_GE(BytesSent(server), BigSize);
    EXPECT_EQ(server.Log().find("malformed request"), std::string::npos) << server.Log();
}

// A run that stopped part-way left its download; the next moves only the rest,
// and a download whose bytes were damaged since is still repaired to the exact file.
TEST(DeltaUpdate, ADownloadLeftByAnEarlierRunIsBuiltOn)
{
    const std::string now = PatternText(BigSize, 3);
    std::string damaged = now;
    for (std::size_t at = 1000; at < damaged.size(); at += 1024 * 1024) {
        damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
    }
    struct Case
    {
        const char* what;
        std::string old;
        std::string left;
        std::uint64_t maxSent;
    };
    const Case cases[] = {
        {"half received, no older copy", "", now.substr(0, BigSize / 2), BigSize / 2 + 4096 + Overhead},
        {"half received beside an older copy", PatternText(BigSize, 4), now.substr(0, BigSize / 2),
         BigSize / 2 + 4096 + Overhead},
        {"complete but damaged in 5 places", "", damaged, 5 * 4096 + Overhead},
        {"longer than the new file", "", now + "trailing", Overhead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        Prepare(sandbox, c.old, now);
        WriteFile(sandbox.Root() / "data" / "big.bin.upd", c.left);
        // Recorded as the launcher's own by the run that left it.
        WriteFile(sandbox.Root() / "Downloads.db", "aus downloads 1\ndata\\big.bin.upd\nend\n");
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server.Port());

        ExpectInstalled(sandbox, sandbox.RunLauncher());
        const std::uint64_t sent = BytesSent(server);
        EXPECT_LE(sent, c.maxSent);
        RecordProperty(std::string("bytes sent, ") + c.what, std::to_string(sent));
        EXPECT_FALSE(fs::exists(sandbox.Root() / "data" / "big.bin.upd"));
    }
}

// A file under the download's name that the launcher has no record of making
// is not its own: it is never taken for a finished or a partial download,
// however alike, and the whole file is downloaded.
TEST(DeltaUpdate, AnUnrecordedFileUnderTheDownloadsNameIsNotBuiltOn)
{
    const std::string now = PatternText(BigSize, 3);
    struct Case
    {
        const char* what;
        std::string left;
    };
    const Case cases[] = {
        {"the complete file", now},
        {"its first half", now.substr(0, BigSize / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        Prepare(sandbox, "", now);
        WriteFile(sandbox.Root() / "data" / "big.bin.upd", c.left);
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server.Port());

        ExpectInstalled(sandbox, sandbox.RunLauncher());
        EXPECT_GE(BytesSent(server), BigSize);
    }
}

// A server whose file changed under the list it published sends blocks of
// other bytes than the listed ones (its block digests were taken with the
// snapshot, from the listed bytes): the launcher builds a file that does not
// match the list and installs nothing.
TEST(DeltaUpdate, DigestsAndBlocksOfOtherBytesInstallNothing)
{
    const std::string old = PatternText(BigSize, 1);
    const std::string now = Edited(old, Middle, Change, PatternText(Change, 2));
    Sandbox sandbox;
    Prepare(sandbox, old, now);
    const fs::path served = sandbox.Deployment() / "data" / "big.bin";
    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    // Same size and write time: the server cannot tell, and serves these bytes.
    const auto written = fs::last_write_time(served);
    // Changed where the launcher's blocks differ too, so that it downloads them.
    WriteFile(served, Edited(Edited(now, 1000, Change, PatternText(Change, 9)), Middle, Change,
                             PatternText(Change, 10)));
    fs::last_write_time(served, written);

    const auto run = sandbox.RunLauncher(
        {.timeout = std::chrono::seconds(60), .terminateOn = "Status: An error has occurred"});
    EXPECT_NE(run.log.find("Downloaded file does not match the file list"), std::string::npos) << run.log;
    EXPECT_EQ(ReadFile((sandbox.Root() / "data" / "big.bin").string()), old);
}

} // namespace
} // namespace e2e

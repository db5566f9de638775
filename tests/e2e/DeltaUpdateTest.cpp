// The real launcher.exe against the real aus-server when a large file changed
// a little or a download stopped part-way: only the blocks the launcher lacks
// cross the wire, and what is installed is the exact new file.
#include "e2e/Sandbox.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace e2e {
namespace {

constexpr std::size_t BigSize = 4 * 1024 * 1024 + 1234;
constexpr std::size_t Middle = BigSize / 2 + 77;
constexpr std::size_t Change = 4096;
// The list, block digests (16 bytes per 4 KiB), packet headers: well below a
// few changed blocks' worth on top of the changes.
constexpr std::uint64_t Overhead = BigSize / 4096 * 16 + 16 * 1024;

// Every "N bytes sent" the server logged for the connections that have ended,
// once the count has settled (the server logs a connection after the launcher
// closed it).
std::uint64_t BytesSent(const ServerProcess& server)
{
    std::uint64_t last = ~std::uint64_t{0};
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string log = server.Log();
        std::uint64_t total = 0;
        const std::string marker = " bytes sent";
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            auto digits = at;
            while (digits > 0 && log[digits - 1] >= '0' && log[digits - 1] <= '9') {
                --digits;
            }
            if (digits < at) {
                total += std::stoull(log.substr(digits, at - digits));
            }
        }
        if (total == last && total != 0) {
            return total;
        }
        last = total;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the server logged no settled byte count: " << server.Log();
    return last;
}

std::string Edited(std::string bytes, std::size_t at, std::size_t remove, const std::string& insert)
{
    return bytes.replace(at, remove, insert);
}

// An installation of `old` big.bin beside a small file, and a deployment of `now`.
void Prepare(Sandbox& sandbox, const std::string& old, const std::string& now)
{
    sandbox.InstallGameStandIn();
    WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", ReadFile((sandbox.Bin() / "dEveve.exe").string()));
    WriteFile(sandbox.Deployment() / "readme.txt", "version 2\n");
    WriteFile(sandbox.Root() / "readme.txt", "version 2\n");
    WriteFile(sandbox.Deployment() / "data" / "big.bin", now);
    if (!old.empty()) {
        WriteFile(sandbox.Root() / "data" / "big.bin", old);
    }
}

void ExpectInstalled(Sandbox& sandbox, const LauncherRun& run)
{
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.log.find("does not match"), std::string::npos) << run.log;
    auto installed = sandbox.InstalledFiles();
    installed.erase("data/big.bin.$$$");
    EXPECT_EQ(Differences(installed, sandbox.DeploymentFiles()), std::vector<std::string>{});
    EXPECT_TRUE(sandbox.GameStarted());
}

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
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server.Port());

        ExpectInstalled(sandbox, sandbox.RunLauncher());
        const std::uint64_t sent = BytesSent(server);
        EXPECT_LE(sent, c.maxSent);
        RecordProperty(std::string("bytes sent, ") + c.what, std::to_string(sent));
        EXPECT_FALSE(fs::exists(sandbox.Root() / "data" / "big.bin.upd"));
    }
}

// A server whose file changed under the list it published sends digests and
// blocks of other bytes than the listed ones: the launcher builds a file that
// does not match the list and installs nothing.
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
    WriteFile(served, Edited(now, 1000, Change, PatternText(Change, 9)));
    fs::last_write_time(served, written);

    const auto run = sandbox.RunLauncher(
        {.timeout = std::chrono::seconds(60), .terminateOn = "Status: An error has occurred"});
    EXPECT_NE(run.log.find("Downloaded file does not match the file list"), std::string::npos) << run.log;
    EXPECT_EQ(ReadFile((sandbox.Root() / "data" / "big.bin").string()), old);
}

} // namespace
} // namespace e2e

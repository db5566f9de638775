// Servers that fail the launcher in the middle of a reply: every one must end
// the run in bounded time with the disk bounded by the listed sizes, with
// "An error has occurred" and the installation unchanged unless the bytes
// asked for were right.
#include "faults/Releases.hpp"
#include "faults/SteppedLauncher.hpp"
#include "support/LyingServer.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace faults {
namespace {

using namespace std::chrono_literals;
using Delivery = testsupport::LyingServer::Delivery;

struct ServerFault
{
    const char* name;
    Delivery delivery;
    std::size_t size;
    // What the launcher's log says about the cause; empty: the update installs.
    std::string cause;
    std::chrono::seconds bound;
};

// A stall ends by the 60 s silence limit and a trickle by the floor rate, long
// before its last byte, and neither is asked again since it brought nothing.
// Data that does not stop is taken up to what was asked for: the small file's
// first bytes are the file, while the liar sends the large file from its start
// for every part, which its digest finds.
const ServerFault Faults[] = {
    {"StallInTheMiddleOfAReply", Delivery::StallMidReply, 5000, "read_some: Connection timed out", 80s},
    {"OneByteASecond", Delivery::OneBytePerSecond, 100, "read_some: Connection timed out", 80s},
    {"EndlessDataForASmallFile", Delivery::Endless, 5000, "", 20s},
    {"EndlessDataForALargeFile", Delivery::Endless, 3 * 1024 * 1024 + 7, "does not match the file list", 20s},
};

void PrintTo(const ServerFault& c, std::ostream* out)
{
    *out << c.name;
}

class FailingServer : public ::testing::TestWithParam<ServerFault>
{
};

TEST_P(FailingServer, EndsTheRunInBoundedTimeAndChangesNothing)
{
    const ServerFault& fault = GetParam();
    e2e::Sandbox sandbox;
    sandbox.InstallGameStandIn();
    e2e::WriteFile(sandbox.Root() / "game.dat", "old game");
    e2e::WriteFile(sandbox.Root() / "keep.txt", "unchanged");
    const std::string fresh = e2e::PatternText(fault.size, 7);
    testsupport::LyingServer::File served{testsupport::ListingOf(0, "game.dat", fresh), fresh};
    served.delivery = fault.delivery;
    testsupport::LyingServer server(
        {served, {testsupport::ListingOf(1, "keep.txt", "unchanged"), "unchanged"}});
    sandbox.WriteSettings(server.Port());
    const auto before = sandbox.InstalledFiles();

    const auto started = std::chrono::steady_clock::now();
    const auto run = sandbox.RunLauncher(
        {.timeout = fault.bound, .terminateOn = fault.cause.empty() ? std::string() : StatusError});
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_LT(took, fault.bound);
    if (fault.cause.empty()) {
        EXPECT_EQ(run.log.find(StatusError), std::string::npos) << run.log;
        EXPECT_EQ(e2e::ReadFile(sandbox.Root() / "game.dat"), fresh);
        EXPECT_TRUE(sandbox.GameStarted()) << run.log;
        return;
    }
    EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(fault.cause), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << run.log;
    auto after = sandbox.InstalledFiles();
    const auto download = sandbox.Root() / "game.dat.upd";
    if (fs::exists(download)) {
        EXPECT_LE(fs::file_size(download), fault.size) << "the disk holds more than the listed size";
    }
    std::erase_if(after, [](const auto& file) {
        return EndsWith(file.first, ".upd") || EndsWith(file.first, ".upd.$$$");
    });
    EXPECT_EQ(e2e::Differences(after, before), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Download, FailingServer, ::testing::ValuesIn(Faults),
                         [](const ::testing::TestParamInfo<ServerFault>& info) {
                             return std::string(info.param.name);
                         });

// Release 3: the large file changes again, the file new in release 2 is gone
// and another one is new.
void WriteReleaseThree(const fs::path& deployment)
{
    e2e::WriteFile(deployment / "data" / "mid.bin", e2e::PatternText(2 * 1024 * 1024 - 1, 23));
    fs::remove(deployment / "data" / "new" / "added.txt");
    e2e::WriteFile(deployment / "data" / "third.txt", "new in version 3\n");
}

// The server dies while the launcher downloads release 2; it comes back with
// release 3 published in between. The next run must install release 3, and no
// download of release 2 may take the place of a file.
TEST(ServerDies, MidTransferAndReturnsWithANewerRelease)
{
    e2e::Sandbox sandbox;
    WriteReleaseOne(sandbox.Root());
    WriteReleaseTwo(sandbox.Deployment());
    // More than the socket buffers of five connections hold, so that the
    // server's death cuts transfers off.
    for (int i = 0; i < 4; ++i) {
        e2e::WriteFile(sandbox.Deployment() / "bulk" / ("part" + std::to_string(i) + ".bin"),
                       e2e::PatternText(8 * 1024 * 1024, 300 + i));
    }
    WriteCache(sandbox.Root());
    auto server = std::make_unique<e2e::ServerProcess>(sandbox.Deployment(), sandbox.Directory(),
                                                       std::vector<std::string>{"--chunk-size", "1024"});
    sandbox.WriteSettings(server->Port());

    // The launcher stands still while the server dies a few megabytes into
    // the transfer; it is killed itself once it shows the error.
    const std::uint64_t cut = 4 * 1024 * 1024;
    bool serverKilled = false;
    SteppedLauncher launcher(sandbox);
    const auto first = launcher.RunUntil(
        [&](const Sample& sample) {
            std::uint64_t downloaded = 0;
            for (const auto& [name, size] : sample.files) {
                downloaded += EndsWith(name, ".upd") ? size : 0;
            }
            if (!serverKilled && downloaded >= cut) {
                server->Signal(SIGKILL);
                server->WaitForExit(10s);
                serverKilled = true;
            }
            return sample.Logged(StatusError);
        },
        60s);
    ASSERT_TRUE(serverKilled) << first.log;
    ASSERT_EQ(first.outcome, Outcome::Killed) << first.log;
    EXPECT_EQ(first.log.find(StatusInstalling), std::string::npos) << first.log;

    WriteReleaseThree(sandbox.Deployment());
    server = std::make_unique<e2e::ServerProcess>(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    const auto second = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(second.exitCode, 0) << second.log;
    ASSERT_TRUE(sandbox.GameStarted()) << second.log;

    auto installed = InstalledWithoutLeftovers(sandbox);
    const auto expected = ExpectedInstallation(sandbox);
    // A finished download of a file that the newer release dropped is left
    // where it was: it is no file of the game.
    std::erase_if(installed, [&](const auto& file) {
        return EndsWith(file.first, ".upd") && !expected.count(file.first.substr(0, file.first.size() - 4));
    });
    EXPECT_EQ(e2e::Differences(installed, expected), std::vector<std::string>{}) << second.log;
    EXPECT_EQ(CacheRecordsThatLie(sandbox.Root()), std::vector<std::string>{});
}

} // namespace
} // namespace faults

// Servers that are slow but honest: every reply comes, only late. The launcher
// must wait for them, install everything and start the game, at every start.
#include "faults/Releases.hpp"
#include "support/LyingServer.hpp"

#include <gtest/gtest.h>

namespace faults {
namespace {

using namespace std::chrono_literals;

struct SlowLink
{
    const char* name;
    int files;
    // Before each download reply, and before the file-list reply.
    std::chrono::milliseconds replyDelay;
    std::chrono::milliseconds listDelay;
};

// Each case waits more than 30 s in all for fewer than a kilobyte on one
// connection, and never 60 s at once.
const SlowLink Links[] = {
    {"EveryDownloadASecondLate", 160, 1000ms, 0ms},
    {"TheListAfterThirtyFiveSilentSeconds", 2, 0ms, 35000ms},
};

void PrintTo(const SlowLink& c, std::ostream* out)
{
    *out << c.name;
}

class SlowServer : public ::testing::TestWithParam<SlowLink>
{
};

TEST_P(SlowServer, IsWaitedForAndEverythingIsInstalled)
{
    const SlowLink& link = GetParam();
    e2e::Sandbox sandbox;
    sandbox.InstallGameStandIn();
    std::vector<testsupport::LyingServer::File> served;
    Tree expected;
    for (int i = 0; i < link.files; ++i) {
        // Names travel with the Windows separator.
        const std::string name = "data\\" + std::to_string(i) + ".txt";
        const std::string bytes(1, static_cast<char>('a' + i % 26));
        served.push_back({testsupport::ListingOf(static_cast<std::uint16_t>(i), name, bytes), bytes});
        served.back().delay = link.replyDelay;
        expected["data/" + std::to_string(i) + ".txt"] = bytes;
    }
    testsupport::LyingServer server(served, 1, link.listDelay);
    sandbox.WriteSettings(server.Port());

    const auto run = sandbox.RunLauncher({.timeout = 120s});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_TRUE(sandbox.GameStarted()) << run.log;
    auto installed = sandbox.InstalledFiles();
    installed.erase("bin/dEveve.exe");
    EXPECT_EQ(e2e::Differences(installed, expected), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Update, SlowServer, ::testing::ValuesIn(Links),
                         [](const ::testing::TestParamInfo<SlowLink>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace faults

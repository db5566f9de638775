// The disk fills up during the download (a file-size limit on the launcher
// stands in for it): the run ends with "An error has occurred", the
// installation is as it was, and the next run with room converges.
#include "faults/Releases.hpp"

#include <gtest/gtest.h>

namespace faults {
namespace {

using namespace std::chrono_literals;

struct DiskFull
{
    const char* name;
    std::size_t size;
    std::size_t room;
};

const DiskFull Cases[] = {
    {"WholeFileJob", 600 * 1024, 256 * 1024},
    {"PartsOfALargeFile", 3 * 1024 * 1024 + 5, 1024 * 1024},
};

void PrintTo(const DiskFull& c, std::ostream* out)
{
    *out << c.name;
}

class DiskFills : public ::testing::TestWithParam<DiskFull>
{
};

TEST_P(DiskFills, DuringTheDownloadAndNothingInstalledChanges)
{
    const DiskFull& c = GetParam();
    e2e::Sandbox sandbox;
    sandbox.InstallGameStandIn();
    e2e::WriteFile(sandbox.Root() / "game.dat", "old game");
    e2e::WriteFile(sandbox.Root() / "small.txt", "old small");
    e2e::WriteFile(sandbox.Deployment() / "game.dat", e2e::PatternBytes(c.size, 31));
    e2e::WriteFile(sandbox.Deployment() / "small.txt", "new small");
    e2e::WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", e2e::ReadFile(AUS_STAND_IN_PROGRAM));
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    const auto before = sandbox.InstalledFiles();

    const auto full = sandbox.RunLauncher({.arguments = {std::to_string(c.room), AUS_LAUNCHER_PROGRAM},
                                           .timeout = 60s,
                                           .terminateOn = StatusError,
                                           .program = AUS_FILE_SIZE_LIMIT_PROGRAM});
    ASSERT_EQ(full.exitCode, 0) << full.log;
    EXPECT_NE(full.log.find(StatusError), std::string::npos) << full.log;
    // The error names the step and the file.
    EXPECT_NE(full.log.find("write " + (sandbox.Root() / "game.dat.upd").string() + ": File too large"),
              std::string::npos)
        << full.log;
    EXPECT_EQ(full.log.find(StatusInstalling), std::string::npos) << full.log;
    auto after = sandbox.InstalledFiles();
    std::erase_if(after, [](const auto& file) { return EndsWith(file.first, ".upd"); });
    EXPECT_EQ(e2e::Differences(after, before), std::vector<std::string>{});

    const auto roomy = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(roomy.exitCode, 0) << roomy.log;
    EXPECT_TRUE(sandbox.GameStarted()) << roomy.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), sandbox.DeploymentFiles()),
              std::vector<std::string>{})
        << roomy.log;
}

INSTANTIATE_TEST_SUITE_P(Download, DiskFills, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<DiskFull>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace faults

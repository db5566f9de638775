// Hundreds of files above 2 MiB under a low limit on open descriptors: a
// target is open only while a job writes it, so the update goes through and
// every file is checked by the digest taken while writing.
#include "faults/Releases.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace faults {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorLimit, FarBelowTheNumberOfLargeFiles)
{
    constexpr int files = 300;
    e2e::Sandbox sandbox;
    sandbox.InstallGameStandIn();
    // One file under many names keeps the deployment small on disk.
    const fs::path large = sandbox.Directory() / "large.bin";
    e2e::WriteFile(large, e2e::PatternText(2 * 1024 * 1024 + 1, 41));
    fs::create_directories(sandbox.Deployment() / "packs");
    for (int i = 0; i < files; ++i) {
        fs::create_hard_link(large, sandbox.Deployment() / "packs" / ("pack" + std::to_string(i) + ".bin"));
    }
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());

    const auto run =
        sandbox.RunLauncher({.arguments = {"-c", "ulimit -n 64 && exec \"$0\"", AUS_LAUNCHER_PROGRAM},
                             .timeout = 180s,
                             .program = "/bin/sh"});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_TRUE(sandbox.GameStarted()) << run.log;
    const std::string bytes = e2e::ReadFile(large.string());
    int installed = 0;
    for (int i = 0; i < files; ++i) {
        installed += e2e::ReadFile(
                         (sandbox.Root() / "packs" / ("pack" + std::to_string(i) + ".bin")).string()) == bytes
                         ? 1
                         : 0;
    }
    EXPECT_EQ(installed, files);
}

} // namespace
} // namespace faults

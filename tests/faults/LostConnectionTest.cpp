// The server dies in the middle of a download and is back at once on the same
// address, as a service manager restarts it: the launcher rides the lost
// connections out in the same run when the server still serves the release it
// listed, and installs nothing when it came back with another one.
#include "faults/Releases.hpp"
#include "faults/SteppedLauncher.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

namespace faults {
namespace {

using namespace std::chrono_literals;

const std::string LostConnection = "lost its connection";

// More than the socket buffers of five connections hold, so that the
// server's death cuts transfers off.
void WriteBulk(const fs::path& deployment, std::uint32_t seed)
{
    for (int i = 0; i < 4; ++i) {
        e2e::WriteFile(deployment / "bulk" / ("part" + std::to_string(i) + ".bin"),
                       e2e::PatternText(8 * 1024 * 1024, seed + static_cast<std::uint32_t>(i)));
    }
}

// Another release: every large file changes and the file list gains a name.
void WriteAnotherRelease(const fs::path& deployment)
{
    WriteBulk(deployment, 500);
    e2e::WriteFile(deployment / "data" / "big.bin", e2e::PatternText(5 * 1024 * 1024 + 100, 33));
    e2e::WriteFile(deployment / "data" / "mid.bin", e2e::PatternText(2 * 1024 * 1024 - 1, 23));
    e2e::WriteFile(deployment / "data" / "third.txt", "new in version 3\n");
}

Tree WithoutDownloadsAndOptional(Tree files)
{
    std::erase_if(files, [](const auto& file) { return EndsWith(file.first, ".upd"); });
    files.erase(OptionalName);
    return files;
}

std::uint64_t DownloadedBytes(const Sample& sample)
{
    std::uint64_t downloaded = 0;
    for (const auto& [name, size] : sample.files) {
        downloaded += EndsWith(name, ".upd") ? size : 0;
    }
    return downloaded;
}

class ServerRestart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteReleaseOne(sandbox.Root());
        WriteReleaseTwo(sandbox.Deployment());
        WriteBulk(sandbox.Deployment(), 300);
        WriteCache(sandbox.Root());
        server = std::make_unique<e2e::ServerProcess>(sandbox.Deployment(), sandbox.Directory(),
                                                      std::vector<std::string>{"--chunk-size", "1024"});
        sandbox.WriteSettings(server->Port());
    }

    // Runs the launcher; a few megabytes into the download the server gets
    // SIGKILL, `between` runs, and the server starts again on its port, all
    // while the launcher stands still. The run then goes on to its end.
    SteppedRun RunWithRestart(const std::function<void()>& between)
    {
        const std::uint64_t cut = 4 * 1024 * 1024;
        SteppedLauncher launcher(sandbox);
        const auto run = launcher.RunUntil(
            [&](const Sample& sample) {
                if (!restarted && DownloadedBytes(sample) >= cut) {
                    const std::string port = std::to_string(server->Port());
                    server->Signal(SIGKILL);
                    server->WaitForExit(10s);
                    between();
                    server = std::make_unique<e2e::ServerProcess>(sandbox.Deployment(), sandbox.Directory(),
                                                                  std::vector<std::string>{"--port", port});
                    restarted = true;
                }
                return false;
            },
            90s);
        EXPECT_TRUE(restarted) << run.log;
        EXPECT_EQ(run.outcome, Outcome::Ended) << run.log;
        return run;
    }

    e2e::Sandbox sandbox;
    std::unique_ptr<e2e::ServerProcess> server;
    bool restarted = false;
};

TEST_F(ServerRestart, WithTheSameReleaseTheRunConverges)
{
    const auto run = RunWithRestart([] {});

    EXPECT_NE(run.log.find(LostConnection), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_TRUE(sandbox.GameStarted()) << run.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), ExpectedInstallation(sandbox)),
              std::vector<std::string>{})
        << run.log;
    EXPECT_EQ(CacheRecordsThatLie(sandbox.Root()), std::vector<std::string>{});
}

// The retries reach a server with another release: what they fetch belongs to
// no file of the list the run started with, so nothing is installed, the
// previous version starts after the message, and the next start converges.
TEST_F(ServerRestart, WithAnotherReleaseNothingIsInstalledAndTheNextRunConverges)
{
    const auto before = WithoutDownloadsAndOptional(InstalledWithoutLeftovers(sandbox));
    const auto run = RunWithRestart([this] { WriteAnotherRelease(sandbox.Deployment()); });

    EXPECT_NE(run.log.find(LostConnection), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << run.log;
    EXPECT_TRUE(sandbox.GameStarted()) << run.log;
    EXPECT_EQ(e2e::Differences(WithoutDownloadsAndOptional(InstalledWithoutLeftovers(sandbox)), before),
              std::vector<std::string>{})
        << run.log;

    const auto next = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(next.exitCode, 0) << next.log;
    EXPECT_EQ(next.log.find(StatusError), std::string::npos) << next.log;
    auto installed = InstalledWithoutLeftovers(sandbox);
    // A finished download of the first release that this one no longer needs stays where it was.
    const auto expected = ExpectedInstallation(sandbox);
    std::erase_if(installed, [&](const auto& file) {
        return EndsWith(file.first, ".upd") && !expected.count(file.first.substr(0, file.first.size() - 4));
    });
    EXPECT_EQ(e2e::Differences(installed, expected), std::vector<std::string>{}) << next.log;
    EXPECT_EQ(CacheRecordsThatLie(sandbox.Root()), std::vector<std::string>{});
}

} // namespace
} // namespace faults

// The user closes the launcher window while the worker is in the middle of a
// step that cannot be interrupted, on a machine slow enough that the worker
// outlasts main's three seconds (the launcher runs in short slices between
// SIGSTOP and SIGCONT, at a fraction of its speed). Every close must end the
// process with status 0, and a normal run afterwards must still converge.
#include "faults/Releases.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

namespace faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

struct ClosedRun
{
    std::optional<int> exitCode;
    std::string log;
    // False when the run ended before the close.
    bool closed = false;
};

// Runs the launcher at an eighth of its speed until `closeOn` is logged and
// `delay` more has passed, closes it, and from then on runs it at a hundredth.
ClosedRun RunAndClose(e2e::Sandbox& sandbox, const std::string& closeOn, std::chrono::milliseconds delay)
{
    auto launcher = sandbox.StartLauncher({});
    e2e::Process& process = *launcher.process;
    const auto started = Clock::now();
    auto closeAt = Clock::time_point::max();
    bool closed = false;
    while (process.Running() && Clock::now() - started < 120s) {
        if (closeAt == Clock::time_point::max() &&
            e2e::ReadFile(launcher.logPath.string()).find(closeOn) != std::string::npos) {
            closeAt = Clock::now() + delay;
        }
        if (!closed && Clock::now() >= closeAt) {
            process.Signal(SIGTERM);
            closed = true;
        }
        process.Signal(SIGCONT);
        std::this_thread::sleep_for(1ms);
        process.Signal(SIGSTOP);
        std::this_thread::sleep_for(closed ? 99ms : 7ms);
    }
    process.Signal(SIGCONT);
    ClosedRun run;
    run.exitCode = process.Wait(10s);
    run.log = e2e::ReadFile(launcher.logPath.string());
    run.closed = closed;
    return run;
}

// An installation of many files without Update.db: the check hashes them all.
void WriteLargeTree(const fs::path& root)
{
    for (std::uint32_t i = 0; i < 3; ++i) {
        e2e::WriteFile(root / "heavy" / ("pack" + std::to_string(i) + ".bin"),
                       e2e::PatternText(96 * MiB, 500 + i));
    }
    const std::string small = e2e::PatternText(24 * 1024, 600);
    for (int i = 0; i < 3000; ++i) {
        e2e::WriteFile(root / "heavy" / ("set" + std::to_string(i / 100)) / (std::to_string(i) + ".dat"),
                       small);
    }
}

void WriteManySmallFiles(const fs::path& deployment)
{
    for (int i = 0; i < 2000; ++i) {
        e2e::WriteFile(deployment / "many" / ("set" + std::to_string(i / 100)) / (std::to_string(i) + ".txt"),
                       "file " + std::to_string(i) + "\n");
    }
}

void WriteBulk(const fs::path& deployment)
{
    for (std::uint32_t i = 0; i < 4; ++i) {
        e2e::WriteFile(deployment / "bulk" / ("part" + std::to_string(i) + ".bin"),
                       e2e::PatternText(32 * MiB + i, 700 + i));
    }
}

enum class Cache
{
    Missing,
    Written,
};

// Puts release one back, so that every run has the same update to do; the
// large tree, which no update touches, stays.
void ResetToReleaseOne(const e2e::Sandbox& sandbox, Cache cache)
{
    for (fs::directory_iterator it(sandbox.Root()), end; it != end; ++it) {
        if (it->path().filename() != "heavy") {
            fs::remove_all(it->path());
        }
    }
    WriteReleaseOne(sandbox.Root());
    if (cache == Cache::Written) {
        WriteCache(sandbox.Root());
    }
}

struct ClosePoint
{
    const char* name;
    // Lays out the deployment, and what stays in the installation.
    std::function<void(const fs::path& root, const fs::path& deployment)> layout;
    // The installation and its settings before every closed run.
    std::function<void(e2e::Sandbox& sandbox, std::uint16_t port)> prepare;
    std::string closeOn;
    // Whether the worker must still be busy when main gives up on it.
    bool workerLate;
};

void ReleaseOneWithItsCache(e2e::Sandbox& sandbox, std::uint16_t port)
{
    ResetToReleaseOne(sandbox, Cache::Written);
    sandbox.WriteSettings(port);
}

const ClosePoint Points[] = {
    {"WhileHashingATreeWithoutTheCache",
     [](const fs::path& root, const fs::path& deployment) {
         WriteLargeTree(root);
         WriteReleaseTwo(deployment);
     },
     [](e2e::Sandbox& sandbox, std::uint16_t port) {
         ResetToReleaseOne(sandbox, Cache::Missing);
         sandbox.WriteSettings(port);
     },
     StatusChecking, true},
    {"WhileDownloading",
     [](const fs::path&, const fs::path& deployment) {
         WriteReleaseTwo(deployment);
         WriteBulk(deployment);
     },
     ReleaseOneWithItsCache, StatusDownloading, true},
    {"WhileInstalling",
     [](const fs::path&, const fs::path& deployment) {
         WriteReleaseTwo(deployment);
         WriteManySmallFiles(deployment);
     },
     ReleaseOneWithItsCache, StatusInstalling, false},
    // The settings update names the server's port where Settings.ini names
    // another: the worker restarts (and, finding no launcher.exe to start,
    // ends the process) while the window is being closed.
    {"WhileRestartingForNewSettings",
     [](const fs::path&, const fs::path& deployment) { WriteReleaseTwo(deployment); },
     [](e2e::Sandbox& sandbox, std::uint16_t port) {
         ResetToReleaseOne(sandbox, Cache::Written);
         sandbox.WriteSettings(e2e::UnusedPort());
         e2e::WriteFile(sandbox.Bin() / "SettingsUpdate.ini", "[AUS]\nport=" + std::to_string(port) + "\n");
     },
     StatusChecking, false},
};

void PrintTo(const ClosePoint& c, std::ostream* out)
{
    *out << c.name;
}

class CloseTheWindow : public ::testing::TestWithParam<ClosePoint>
{
};

TEST_P(CloseTheWindow, EndsWithStatusZeroWhateverTheWorkerDoes)
{
    const ClosePoint& point = GetParam();
    e2e::Sandbox sandbox;
    point.layout(sandbox.Root(), sandbox.Deployment());
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory(), {"--chunk-size", "1024"});

    bool sawLateWorker = false;
    int closedRuns = 0;
    for (const auto delay : {0ms, 150ms, 400ms}) {
        SCOPED_TRACE("closed " + std::to_string(delay.count()) + " ms after " + point.closeOn);
        point.prepare(sandbox, server.Port());
        const auto run = RunAndClose(sandbox, point.closeOn, delay);
        ASSERT_EQ(run.exitCode, 0) << run.log;
        closedRuns += run.closed ? 1 : 0;
        sawLateWorker = sawLateWorker || run.log.find("worker is still busy") != std::string::npos;
    }
    EXPECT_GE(closedRuns, 1) << "every run ended before its close";
    if (point.workerLate) {
        EXPECT_TRUE(sawLateWorker) << "no close caught the worker busy";
    }

    point.prepare(sandbox, server.Port());
    fs::remove(sandbox.Bin() / "SettingsUpdate.ini");
    sandbox.WriteSettings(server.Port());
    const auto last = sandbox.RunLauncher({.timeout = 120s});
    ASSERT_EQ(last.exitCode, 0) << last.log;
    EXPECT_TRUE(sandbox.GameStarted()) << last.log;
    auto installed = InstalledWithoutLeftovers(sandbox);
    std::erase_if(installed, [](const auto& file) { return file.first.rfind("heavy/", 0) == 0; });
    EXPECT_EQ(e2e::Differences(installed, ExpectedInstallation(sandbox)), std::vector<std::string>{})
        << last.log;
}

INSTANTIATE_TEST_SUITE_P(Update, CloseTheWindow, ::testing::ValuesIn(Points),
                         [](const ::testing::TestParamInfo<ClosePoint>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace faults

// The launcher's start-up and teardown in-process, under SDL's dummy video
// driver, with workers made for the test.
#include "launcher/LauncherMain.hpp"
#include "support/LogCapture.hpp"

#include <SDL.h>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Arguments(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

TEST(LauncherMain, WithoutADisplayStartsUpAndHandsTheWorkerItsArguments)
{
    unsetenv("DISPLAY");
    std::vector<std::string> strings{" ", "--fast  \"two words\""};
    auto argv = Arguments(strings);

    std::vector<std::string> seen;
    int seenCount = 0;
    const int result = launcher::main(
        2, argv.data(), [&](launcher::IReportOnProgress& reporter, int argc, char** workerArgv) {
            seenCount = argc;
            for (int i = 0; i < argc; ++i) {
                seen.emplace_back(workerArgv[i]);
            }
            reporter.SetStatus("Checking for updates...");
            reporter.Close();
        });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(seenCount, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{" ", "--fast  \"two words\""}));
}

TEST(LauncherMain, WorkerThatFailsIsLoggedAndTheLauncherStillEnds)
{
    std::vector<std::string> strings{" ", ""};
    auto argv = Arguments(strings);
    testsupport::LogCapture log(testsupport::SdlOutput);
    const int result = launcher::main(2, argv.data(), [](launcher::IReportOnProgress& reporter, int, char**) {
        reporter.Close();
        throw std::runtime_error("no such installation");
    });
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.Text().find("Update worker stopped: no such installation"), std::string::npos)
        << log.Text();
}

// What a worker that ignores its interruption saw, shared with the test
// because the worker outlives launcher::main.
struct StubbornWorker
{
    std::atomic<bool> release = false;
    std::atomic<bool> finished = false;
    std::atomic<bool> interruptionRequested = false;
    std::atomic<long> reportsAfterTeardown = 0;
    std::atomic<bool> tornDown = false;
};

TEST(LauncherMain, WorkerThatNeverEndsIsLeftBehindAfterThreeSeconds)
{
    auto state = std::make_shared<StubbornWorker>();
    std::vector<std::string> strings{" ", "tail"};
    auto argv = Arguments(strings);

    const auto started = Clock::now();
    const int result = launcher::main(
        2, argv.data(), [state](launcher::IReportOnProgress& reporter, int argc, char** workerArgv) {
            reporter.Close();
            // Keeps reporting, and reading its arguments, after the window is gone;
            // under AddressSanitizer any touch of the destroyed window fails the run.
            while (!state->release) {
                if (boost::this_thread::interruption_requested()) {
                    state->interruptionRequested = true;
                }
                reporter.SetStatus(workerArgv[argc - 1]);
                reporter.SetProgress(50.0f);
                reporter.Close();
                if (state->tornDown) {
                    ++state->reportsAfterTeardown;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            state->finished = true;
        });
    const auto elapsed = Clock::now() - started;
    state->tornDown = true;
    // The caller's argument storage goes away, as it does when the process entry returns.
    strings.assign(2, std::string(64, '#'));
    argv.clear();

    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900)) << "main must give the worker 3 seconds";

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (state->reportsAfterTeardown < 50 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(state->reportsAfterTeardown, 50);
    EXPECT_TRUE(state->interruptionRequested);
    state->release = true;
    while (!state->finished && Clock::now() < deadline + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(state->finished);

    // SDL's queue may still hold the worker's late quit events; the next window must not see them.
    SDL_FlushEvent(SDL_QUIT);
}

} // namespace

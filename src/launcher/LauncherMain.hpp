#pragma once

#include "launcher/IReportOnProgress.hpp"

#include <functional>

namespace launcher {

// The body of the worker thread: the update sequence, reporting to the window.
using WorkerBody = std::function<void(IReportOnProgress& reporter, int argc, char** argv)>;

// The update sequence the launcher runs on its worker thread.
void RunUpdate(IReportOnProgress& reporter, int argc, char** argv);

// What becomes of a worker that has not ended 3 seconds after the window closed.
enum class LateWorker
{
    // Detached; main returns while it runs on.
    LeftRunning,
    // The process ends with status 0 right after the window's teardown, before
    // any exit-time clean-up of the runtime or a library can run under the
    // worker (it may be hashing, downloading or installing).
    EndsWithTheProcess,
};

// The launcher's start-up and main loop, called by the platform entry point
// with two arguments: " " and the command-line tail. Returns 1 when the game
// is already running, 0 after a run of the window, 2 when the window or the
// worker cannot be started. A late worker ends with the process.
int main(int argc, char** argv);
int main(int argc, char** argv, const WorkerBody& worker, LateWorker late = LateWorker::LeftRunning);

} // namespace launcher

#pragma once

#include "launcher/IReportOnProgress.hpp"

#include <functional>

namespace launcher {

// The body of the worker thread: the update sequence, reporting to the window.
using WorkerBody = std::function<void(IReportOnProgress& reporter, int argc, char** argv)>;

// The update sequence the launcher runs on its worker thread.
void RunUpdate(IReportOnProgress& reporter, int argc, char** argv);

// The launcher's start-up and main loop, called by the platform entry point
// with two arguments: " " and the command-line tail. Returns 1 when the game
// is already running, 0 after a run of the window, 2 when the window or the
// worker cannot be started.
int main(int argc, char** argv);
int main(int argc, char** argv, const WorkerBody& worker);

} // namespace launcher

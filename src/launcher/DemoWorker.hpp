#pragma once

#include "launcher/IReportOnProgress.hpp"

namespace launcher {

// Stands in for the update sequence: walks the status line and the progress
// bar through a short pretend update, then closes the window.
class DemoWorker
{
public:
    explicit DemoWorker(IReportOnProgress& reporter);

    // Interruptible: its waits are interruption points.
    void Run(int argc, char** argv);

private:
    IReportOnProgress& reporter;
};

} // namespace launcher

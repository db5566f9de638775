/*
 * Drives the reporter through fixed steps on the worker thread, with a Boost sleep between steps.
 */
#include "launcher/DemoWorker.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

namespace launcher {

namespace {

void Pause(int milliseconds)
{
    boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

} // namespace

DemoWorker::DemoWorker(IReportOnProgress& reporter) : reporter(reporter) {}

void DemoWorker::Run(int, char**)
{
    reporter.SetStatus("Checking for updates...");
    Pause(400);
    reporter.SetStatus("Downloading updates...");
    // 21 reports, from 0 to 100 in steps of 5, taking about 1.3 seconds at 60 ms each.
    for (int percent = 0; percent <= 100; percent += 5) {
        reporter.SetProgress(static_cast<float>(percent));
        Pause(60);
    }
    reporter.SetStatus("Installing updates...");
    Pause(400);
    reporter.Close();
}

} // namespace launcher

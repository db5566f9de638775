#pragma once

#include "launcher/IReportOnProgress.hpp"

#include <condition_variable>
#include <mutex>

namespace launcher {

// Passes the worker's reports on to the window until Detach. A worker that
// outlives its timed join keeps this object alive and reports into nothing,
// so it can never reach a destroyed window.
class GuardedReporter final : public IReportOnProgress
{
public:
    explicit GuardedReporter(IReportOnProgress& target);
    ~GuardedReporter() = default;
    GuardedReporter(const GuardedReporter&) = delete;
    GuardedReporter& operator=(const GuardedReporter&) = delete;

    void SetStatus(const char* text) override;
    void SetProgress(float percent) override;
    void Close() override;

    // Stops passing reports on and waits for those under way to finish. After
    // it returns the target is never touched again.
    void Detach();

private:
    // The target for one report, or null after Detach; Release ends the report.
    IReportOnProgress* Acquire();
    void Release();
    template <typename Report>
    void Forward(Report report);

    std::mutex mutex;
    std::condition_variable idle;
    IReportOnProgress* target;
    int reportsUnderWay = 0;
};

} // namespace launcher

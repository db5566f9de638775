#include "launcher/GuardedReporter.hpp"

namespace launcher {

GuardedReporter::GuardedReporter(IReportOnProgress& target) : target(&target) {}

// The window's own lock is taken outside ours, so no two locks are ever held at once.
IReportOnProgress* GuardedReporter::Acquire()
{
    std::lock_guard lock(mutex);
    if (target) {
        ++reportsUnderWay;
    }
    return target;
}

void GuardedReporter::Release()
{
    std::lock_guard lock(mutex);
    if (--reportsUnderWay == 0) {
        idle.notify_all();
    }
}

template <typename Report>
void GuardedReporter::Forward(Report report)
{
    IReportOnProgress* window = Acquire();
    if (!window) {
        return;
    }
    // Released on every way out, or Detach would wait for ever.
    struct Lease
    {
        GuardedReporter& owner;
        ~Lease() { owner.Release(); }
    } lease{*this};
    report(*window);
}

void GuardedReporter::SetStatus(const char* text)
{
    Forward([text](IReportOnProgress& window) { window.SetStatus(text); });
}

void GuardedReporter::SetProgress(float percent)
{
    Forward([percent](IReportOnProgress& window) { window.SetProgress(percent); });
}

void GuardedReporter::Close()
{
    Forward([](IReportOnProgress& window) { window.Close(); });
}

void GuardedReporter::Detach()
{
    std::unique_lock lock(mutex);
    target = nullptr;
    idle.wait(lock, [this] { return reportsUnderWay == 0; });
}

} // namespace launcher

#pragma once

namespace launcher {

// Where the update worker reports its state. Callable from any thread.
// Never destroyed through this interface, hence no virtual destructor.
class IReportOnProgress
{
public:
    virtual void SetStatus(const char* text) = 0;
    virtual void SetProgress(float percent) = 0;
    virtual void Close() = 0;

protected:
    ~IReportOnProgress() = default;
};

} // namespace launcher

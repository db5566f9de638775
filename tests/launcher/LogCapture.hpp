/*
 * Sends SDL's log lines into one string for as long as the object lives. The constructor saves the
 * current SDL output function and installs Record with this object as its data, and the destructor
 * puts the saved one back.
 */
#pragma once

#include <SDL_log.h>

#include <mutex>
#include <string>

namespace launcher_test {

// Collects SDL's log lines while alive.
class LogCapture
{
public:
    LogCapture()
    {
        SDL_LogGetOutputFunction(&previous, &previousData);
        SDL_LogSetOutputFunction(&LogCapture::Record, this);
    }
    ~LogCapture() { SDL_LogSetOutputFunction(previous, previousData); }

    std::string Text()
    {
        std::lock_guard lock(mutex);
        return text;
    }

private:
    static void Record(void* self, int, SDL_LogPriority, const char* message)
    {
        auto* capture = static_cast<LogCapture*>(self);
        // Record and Text take the same lock, so lines logged from other threads are appended
        // whole.
        std::lock_guard lock(capture->mutex);
        capture->text += message;
        capture->text += '\n';
    }

    SDL_LogOutputFunction previous = nullptr;
    void* previousData = nullptr;
    std::mutex mutex;
    std::string text;
};

} // namespace launcher_test

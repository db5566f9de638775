// The capture of SDL's output, apart so that only the launcher's tests link SDL.
#include "support/LogCapture.hpp"

#include <SDL_log.h>

namespace testsupport {

namespace {

base::LogLevel LevelOf(SDL_LogPriority priority)
{
    // SDL priorities are ordered, so ERROR and CRITICAL map to Error, WARN maps to Warn, and
    // VERBOSE through INFO map to Info.
    if (priority >= SDL_LOG_PRIORITY_ERROR) {
        return base::LogLevel::Error;
    }
    return priority == SDL_LOG_PRIORITY_WARN ? base::LogLevel::Warn : base::LogLevel::Info;
}

void Record(void* self, int category, SDL_LogPriority priority, const char* message)
{
    // Only SDL's error category is kept apart; every other category is recorded as Application.
    const auto logCategory =
        category == SDL_LOG_CATEGORY_ERROR ? base::LogCategory::Error : base::LogCategory::Application;
    static_cast<LogCapture*>(self)->Add({logCategory, LevelOf(priority), message});
}

} // namespace

LogCapture::LogCapture(SdlOutputTag)
{
    SDL_LogOutputFunction previous = nullptr;
    void* previousData = nullptr;
    SDL_LogGetOutputFunction(&previous, &previousData);
    SDL_LogSetOutputFunction(&Record, this);
    // The earlier output function and its data are captured by value, so restore can hand SDL's
    // output back after this object is gone.
    restore = [previous, previousData] { SDL_LogSetOutputFunction(previous, previousData); };
}

} // namespace testsupport

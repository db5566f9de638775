/*
 * Installs WriteToSdl as the base log's sink and maps the base log's categories and levels onto
 * SDL's. Any value outside the switches falls back to the application category or error priority.
 */
#include "launcher/SdlLog.hpp"

#include "base/Log.hpp"

#include <SDL_log.h>

namespace launcher {

namespace {

int SdlCategoryOf(base::LogCategory category)
{
    switch (category) {
    case base::LogCategory::Application:
        return SDL_LOG_CATEGORY_APPLICATION;
    case base::LogCategory::Error:
        return SDL_LOG_CATEGORY_ERROR;
    }
    return SDL_LOG_CATEGORY_APPLICATION;
}

SDL_LogPriority SdlPriorityOf(base::LogLevel level)
{
    switch (level) {
    case base::LogLevel::Info:
        return SDL_LOG_PRIORITY_INFO;
    case base::LogLevel::Warn:
        return SDL_LOG_PRIORITY_WARN;
    case base::LogLevel::Error:
        return SDL_LOG_PRIORITY_ERROR;
    }
    return SDL_LOG_PRIORITY_ERROR;
}

void WriteToSdl(void*, base::LogCategory category, base::LogLevel level, const char* message)
{
    // The message is passed as a "%s" argument, so a percent sign inside it is never read as a
    // format directive.
    SDL_LogMessage(SdlCategoryOf(category), SdlPriorityOf(level), "%s", message);
}

} // namespace

void LogThroughSdl()
{
    base::SetLogSink({WriteToSdl, nullptr});
}

} // namespace launcher

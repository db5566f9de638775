// The libraries' log lines in the launcher: each reaches SDL's log under the
// category and priority the launcher's own lines of that kind use.
#include "launcher/SdlLog.hpp"

#include "base/Log.hpp"

#include <SDL_log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SdlLine
{
    int category;
    SDL_LogPriority priority;
    std::string message;

    bool operator==(const SdlLine&) const = default;
};

void Record(void* lines, int category, SDL_LogPriority priority, const char* message)
{
    static_cast<std::vector<SdlLine>*>(lines)->push_back({category, priority, message});
}

TEST(SdlLog, LibraryLinesReachSdlUnderTheirCategoryAndPriority)
{
    SDL_LogOutputFunction previous = nullptr;
    void* previousData = nullptr;
    SDL_LogGetOutputFunction(&previous, &previousData);
    std::vector<SdlLine> lines;
    SDL_LogSetOutputFunction(Record, &lines);
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
    const base::LogSink previousSink = base::SetLogSink({});

    launcher::LogThroughSdl();
    base::LogInfo("info %d", 1);
    base::LogWarn("warn %s", "two");
    base::LogError("error");
    base::Log(base::LogCategory::Error, base::LogLevel::Error, "Settings.ini error: %s", "bad");
    // SDL's own filter still applies, as it does to the launcher's lines.
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_WARN);
    base::LogInfo("filtered");

    base::SetLogSink(previousSink);
    SDL_LogResetPriorities();
    SDL_LogSetOutputFunction(previous, previousData);
    const std::vector<SdlLine> expected{
        {SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, "info 1"},
        {SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_WARN, "warn two"},
        {SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_ERROR, "error"},
        {SDL_LOG_CATEGORY_ERROR, SDL_LOG_PRIORITY_ERROR, "Settings.ini error: bad"},
    };
    EXPECT_EQ(lines, expected);
}

} // namespace

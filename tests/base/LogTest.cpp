/*
 * Tests the base logging calls. A sink installed with SetLogSink must get each line already
 * formatted, tagged with its category and level. SetLogSink returns the sink it replaced, so the
 * test can put it back. With an empty sink, each line goes to standard error followed by a
 * newline.
 */
#include "base/Log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line
{
    base::LogCategory category;
    base::LogLevel level;
    std::string message;

    bool operator==(const Line&) const = default;
};

// Sink callback. The first argument is the context pointer passed alongside it to SetLogSink, here
// the test's vector of lines.
void Record(void* lines, base::LogCategory category, base::LogLevel level, const char* message)
{
    static_cast<std::vector<Line>*>(lines)->push_back({category, level, message});
}

TEST(Log, EachCallReachesTheSinkFormattedWithItsCategoryAndLevel)
{
    std::vector<Line> lines;
    const base::LogSink previous = base::SetLogSink({Record, &lines});
    base::LogError("rename %s: %s", "a.$$$", "No space left on device");
    base::LogWarn("%d of %u, %lld ms", -1, 2u, 30000000000LL);
    base::LogInfo("plain");
    // The plain Log call is the only one here that picks its category; the level helpers above are
    // all expected under Application.
    base::Log(base::LogCategory::Error, base::LogLevel::Error, "Settings.ini error: %s", "x");
    // A 5000-character message must arrive whole, not cut to some fixed length.
    base::LogInfo("%s", std::string(5000, 'y').c_str());
    base::SetLogSink(previous);
    // Logged after the old sink is back, so it must not show up in lines.
    base::LogInfo("after the sink was put back");

    using enum base::LogCategory;
    const std::vector<Line> expected{
        {Application, base::LogLevel::Error, "rename a.$$$: No space left on device"},
        {Application, base::LogLevel::Warn, "-1 of 2, 30000000000 ms"},
        {Application, base::LogLevel::Info, "plain"},
        {Error, base::LogLevel::Error, "Settings.ini error: x"},
        {Application, base::LogLevel::Info, std::string(5000, 'y')},
    };
    EXPECT_EQ(lines, expected);
}

TEST(Log, WithoutASinkEachLineGoesToStandardError)
{
    const base::LogSink previous = base::SetLogSink({});
    testing::internal::CaptureStderr();
    base::LogWarn("first %d", 1);
    base::LogError("second");
    const std::string text = testing::internal::GetCapturedStderr();
    base::SetLogSink(previous);
    EXPECT_EQ(text, "first 1\nsecond\n");
}

} // namespace

#pragma once

// Log lines recorded while a capture lives instead of being written, and the
// queries over them. By default it takes the libraries' log sink; given
// SdlOutput it takes SDL's output, where the launcher writes (link
// aus_test_sdl_log for that one). What was set before comes back when the
// capture goes. Portable.

#include "base/Log.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct SdlOutputTag
{
};
inline constexpr SdlOutputTag SdlOutput{};

class LogCapture
{
public:
    struct Line
    {
        base::LogCategory category;
        base::LogLevel level;
        std::string message;
    };

    LogCapture();
    // SDL's priorities map onto the levels: below warn is info, critical is error.
    explicit LogCapture(SdlOutputTag);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const;
    // Every message, each followed by a line break.
    std::string Text() const;
    std::vector<std::string> Messages() const;
    std::vector<std::string> Messages(base::LogLevel level, base::LogCategory category) const;
    // The messages of one level in every category.
    std::vector<std::string> Messages(base::LogLevel level) const;
    void Clear();

    // Records a line as the captured output would; safe from any thread.
    void Add(Line line);

private:
    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::function<void()> restore;
};

} // namespace testsupport

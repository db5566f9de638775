/*
 * Captures log lines by installing Record as the log sink, with the capture as its context
 * pointer. The sink that was installed before is kept in restore and put back on destruction. Add
 * appends under the mutex, so the sink can be called from any thread. Each query copies the lines
 * through Lines() and filters the copy outside the lock.
 */
#include "support/LogCapture.hpp"

namespace testsupport {

namespace {

void Record(void* self, base::LogCategory category, base::LogLevel level, const char* message)
{
    // Copies the message into a std::string, so the line keeps its text after the call returns.
    static_cast<LogCapture*>(self)->Add({category, level, message});
}

} // namespace

LogCapture::LogCapture()
{
    // SetLogSink returns the sink it replaces. Copying the capture is deleted because the
    // installed sink holds `this`.
    const base::LogSink previous = base::SetLogSink({&Record, this});
    restore = [previous] { base::SetLogSink(previous); };
}

LogCapture::~LogCapture()
{
    // Puts back whichever sink the constructor replaced.
    restore();
}

void LogCapture::Add(Line line)
{
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
}

std::vector<LogCapture::Line> LogCapture::Lines() const
{
    std::lock_guard lock(mutex);
    // Returns a copy under the lock, so callers never touch lines while Add runs.
    return lines;
}

std::string LogCapture::Text() const
{
    std::string text;
    for (const auto& line : Lines()) {
        text += line.message;
        text += '\n';
    }
    return text;
}

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> found;
    for (const auto& line : Lines()) {
        found.push_back(line.message);
    }
    return found;
}

std::vector<std::string> LogCapture::Messages(base::LogLevel level, base::LogCategory category) const
{
    std::vector<std::string> found;
    for (const auto& line : Lines()) {
        if (line.level == level && line.category == category) {
            found.push_back(line.message);
        }
    }
    return found;
}

std::vector<std::string> LogCapture::Messages(base::LogLevel level) const
{
    std::vector<std::string> found;
    for (const auto& line : Lines()) {
        if (line.level == level) {
            found.push_back(line.message);
        }
    }
    return found;
}

void LogCapture::Clear()
{
    std::lock_guard lock(mutex);
    lines.clear();
}

} // namespace testsupport

/*
 * Writes log lines to stderr, each with a UTC ISO 8601 time stamp to the millisecond, in one
 * locked write. It also routes the libraries' log output through the same path.
 */
#include "Log.hpp"

#include "base/Log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace aus::server {

namespace {

std::mutex logMutex;

void WriteLibraryLine(void*, base::LogCategory, base::LogLevel, const char* message)
{
    Log(message);
}

} // namespace

void Log(std::string_view text)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[40];
    // The date and time take 19 characters and ".mmmZ " adds 6, so 40 bytes leave room for the
    // terminator.
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ ", static_cast<int>(millis));

    std::string line(stamp);
    line.append(text);
    line.push_back('\n');
    // The line is built before the lock is taken; one fwrite and one flush under it keep each line
    // whole and visible at once.
    const std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void LogLibrariesHere()
{
    base::SetLogSink({WriteLibraryLine, nullptr});
}

} // namespace aus::server

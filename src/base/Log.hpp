#pragma once

namespace base {

enum class LogLevel
{
    Info,
    Warn,
    Error,
};

// Which of the program's logs a line belongs to; the launcher keeps SDL's
// application and error categories apart.
enum class LogCategory
{
    Application,
    Error,
};

// Where log lines go: `write` gets each line, without a line end, and `data`.
struct LogSink
{
    void (*write)(void* data, LogCategory category, LogLevel level, const char* message) = nullptr;
    void* data = nullptr;
};

// Sends every later line to `sink` and returns the sink it replaces. A sink
// without `write` writes each line to stderr, which is where lines go until a
// program binds its own.
LogSink SetLogSink(LogSink sink);

#if defined(__GNUC__) && !defined(_WIN32)
#define AUS_PRINTF_FORMAT(formatIndex) __attribute__((format(printf, formatIndex, formatIndex + 1)))
#else
#define AUS_PRINTF_FORMAT(formatIndex)
#endif

// printf-style lines.
void Log(LogCategory category, LogLevel level, const char* format, ...) AUS_PRINTF_FORMAT(3);
void LogError(const char* format, ...) AUS_PRINTF_FORMAT(1);
void LogWarn(const char* format, ...) AUS_PRINTF_FORMAT(1);
void LogInfo(const char* format, ...) AUS_PRINTF_FORMAT(1);

} // namespace base

/*
 * Formats printf-style messages and hands them to a sink that can be swapped at run time, falling
 * back to one line on stderr. The sink is read and replaced under a mutex, and every logging
 * function goes through Write.
 */
#include "base/Log.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace base {

namespace {

std::mutex sinkMutex;
LogSink currentSink;

LogSink CurrentSink()
{
    const std::lock_guard lock(sinkMutex);
    // Returns a copy, so the caller uses the sink after the lock is released.
    return currentSink;
}

std::string Format(const char* format, std::va_list arguments)
{
    std::va_list measure;
    // The measuring pass needs its own copy, because a va_list is used up by vsnprintf.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // An empty result and a formatting failure both give an empty message.
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    // size + 1 leaves room for the terminating null that std::string keeps past its size: length 5
    // writes 5 characters and the null.
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

void Write(LogCategory category, LogLevel level, const char* format, std::va_list arguments)
{
    const std::string message = Format(format, arguments);
    // The sink is called outside the lock: it may take locks of its own.
    const LogSink sink = CurrentSink();
    if (sink.write != nullptr) {
        // A sink receives the message without the newline stderr gets.
        sink.write(sink.data, category, level, message.c_str());
        return;
    }
    // One write per line keeps lines of different threads apart.
    const std::string line = message + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

LogSink SetLogSink(LogSink sink)
{
    const std::lock_guard lock(sinkMutex);
    // The replaced sink is returned so the caller can put it back later.
    const LogSink previous = currentSink;
    currentSink = sink;
    return previous;
}

void Log(LogCategory category, LogLevel level, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    Write(category, level, format, arguments);
    va_end(arguments);
}

void LogError(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    Write(LogCategory::Application, LogLevel::Error, format, arguments);
    va_end(arguments);
}

void LogWarn(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    Write(LogCategory::Application, LogLevel::Warn, format, arguments);
    va_end(arguments);
}

void LogInfo(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    Write(LogCategory::Application, LogLevel::Info, format, arguments);
    va_end(arguments);
}

} // namespace base

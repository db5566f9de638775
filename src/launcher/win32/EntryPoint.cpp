// The Windows GUI entry point of launcher.exe. SDL provides no main of its
// own here: we hand launcher::main the two-entry argument list, with the
// command-line tail exactly as Windows gives it.
#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED
#endif
#include "launcher/LauncherMain.hpp"

#include <SDL.h>
#include <windows.h>

#include <array>
#include <string>

namespace {

const char* PriorityName(SDL_LogPriority priority)
{
    switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE:
        return "VERBOSE";
    case SDL_LOG_PRIORITY_DEBUG:
        return "DEBUG";
    case SDL_LOG_PRIORITY_INFO:
        return "INFO";
    case SDL_LOG_PRIORITY_WARN:
        return "WARN";
    case SDL_LOG_PRIORITY_ERROR:
        return "ERROR";
    case SDL_LOG_PRIORITY_CRITICAL:
        return "CRITICAL";
    case SDL_NUM_LOG_PRIORITIES:
        break;
    }
    return "LOG";
}

// A GUI program has no console, so SDL's log goes to the debugger and to the
// standard error handle the starter gave us, if any (a pipe or file under a
// test harness, the terminal under Wine). One write per line keeps lines of
// different threads apart.
void WriteLogLine(void*, int, SDL_LogPriority priority, const char* message)
{
    std::string line = PriorityName(priority);
    line += ": ";
    line += message;
    line += '\n';
    OutputDebugStringA(line.c_str());

    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(standardError, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    SDL_SetMainReady();
    SDL_LogSetOutputFunction(WriteLogLine, nullptr);

    std::string programName = " ";
    std::string tail = commandLine != nullptr ? commandLine : "";
    std::array<char*, 3> argv{programName.data(), tail.data(), nullptr};
    return launcher::main(2, argv.data());
}

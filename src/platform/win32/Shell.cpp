/*
 * Forwards a shell-execute request to the Win32 call with no owner window and returns its
 * HINSTANCE result as an integer.
 */
#include "platform/Shell.hpp"

#include <windows.h>

#include <shellapi.h>

namespace platform {

std::intptr_t ShellExecuteA(const char* verb, const char* file, const char* parameters, const char* directory,
                            ShowCommand show)
{
    const HINSTANCE result =
        ::ShellExecuteA(nullptr, verb, file, parameters, directory, static_cast<int>(show));
    return reinterpret_cast<std::intptr_t>(result);
}

} // namespace platform

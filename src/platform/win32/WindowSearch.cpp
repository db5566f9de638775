/*
 * Wraps the Win32 calls that find a top-level window by its title alone and set that window's show
 * state.
 */
#include "platform/WindowSearch.hpp"

#include <windows.h>

namespace platform {

WindowHandle FindWindowA(const std::string& title)
{
    return reinterpret_cast<WindowHandle>(::FindWindowA(nullptr, title.c_str()));
}

void ShowWindow(WindowHandle window, ShowCommand command)
{
    ::ShowWindow(reinterpret_cast<HWND>(window), static_cast<int>(command));
}

} // namespace platform

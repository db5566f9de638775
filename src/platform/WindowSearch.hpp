#pragma once

#include "platform/Shell.hpp"

#include <cstdint>
#include <string>

namespace platform {

// An opaque top-level window; 0 means none.
using WindowHandle = std::uintptr_t;

// The top-level window whose title is exactly `title`; 0 when there is none or
// no display.
WindowHandle FindWindowA(const std::string& title);

// Minimises, or shows in the default state, a window found by FindWindowA.
void ShowWindow(WindowHandle window, ShowCommand command);

} // namespace platform

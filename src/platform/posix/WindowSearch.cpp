#include "platform/WindowSearch.hpp"

namespace platform {

WindowHandle FindWindowA(const std::string&)
{
    return 0;
}

void ShowWindow(WindowHandle, ShowCommand) {}

} // namespace platform

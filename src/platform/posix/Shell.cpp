#include "platform/Shell.hpp"

namespace platform {

std::intptr_t ShellExecuteA(const char*, const char*, const char*, const char*, ShowCommand)
{
    return 2;
}

} // namespace platform

#pragma once

#include <cstdint>

namespace platform {

// Show commands, with the values the Windows shell uses.
enum class ShowCommand : int
{
    Hide = 0,
    Show = 5,
    Minimize = 6,
    ShowDefault = 10,
};

// Starts `file` (a bare name is looked up in the working directory, then on
// PATH) with `parameters` split by Windows command-line rules, never through a
// command interpreter. `directory` null: the child inherits the working
// directory. The result follows the Windows shell: greater than 32 on success.
std::intptr_t ShellExecuteA(const char* verb, const char* file, const char* parameters, const char* directory,
                            ShowCommand show);

inline bool ShellExecuteSucceeded(std::intptr_t result)
{
    return result > 32;
}

} // namespace platform

#include "platform/CommandLine.hpp"

namespace platform {

std::string JoinCommandLine(const std::vector<std::string>& arguments)
{
    std::string tail;
    for (const auto& argument : arguments) {
        if (!tail.empty()) {
            tail += ' ';
        }
        tail += argument;
    }
    return tail;
}

std::vector<std::string> SplitCommandLine(std::string_view tail)
{
    return {std::string(tail)};
}

} // namespace platform

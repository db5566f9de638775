#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows command-line quoting, so that a tail survives the trip from an
// argument vector to one string and back.

// Joins arguments into one tail; an argument without blanks or quotes stays as it is.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// Splits a tail into arguments as the Microsoft C runtime does.
std::vector<std::string> SplitCommandLine(std::string_view tail);

} // namespace platform

#pragma once

#include "release/ReleaseStatement.hpp"

#include <cstdint>
#include <string>

namespace release {

// A UTC time in seconds since 1970 as "2026-12-13 08:39:16 UTC".
std::string UtcText(std::uint64_t seconds);

// One line: number, file count, key, signing time and end of validity.
std::string Describe(const ReleaseStatement& statement);

// Lowercase hexadecimal.
std::string HexText(const std::vector<std::uint8_t>& bytes);

} // namespace release

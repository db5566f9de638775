#pragma once

// Byte patterns for test files and transfers: the same in every run, different
// at every position and from seed to seed, so a misplaced range or a mixed-up
// file shows. Portable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint32_t seed);
// The same bytes as PatternBytes, held in a string.
std::string PatternText(std::size_t size, std::uint32_t seed);

// Lowercase hexadecimal, as digests are written.
std::string Hex(const std::vector<std::uint8_t>& bytes);

} // namespace testsupport

/*
 * Fills a buffer with a linear congruential sequence started from `seed`, so equal size and seed
 * give the same bytes in vector or string form; Hex writes each byte as two lowercase digits.
 */
#include "support/Patterns.hpp"

namespace testsupport {

namespace {

template <typename Container>
Container Pattern(std::size_t size, std::uint32_t seed)
{
    Container bytes(size, 0);
    // The seed is scrambled first, and the +1 makes seed 0 start at state 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The high bits of this generator vary the most.
        byte = static_cast<typename Container::value_type>(state >> 24);
    }
    return bytes;
}

} // namespace

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint32_t seed)
{
    return Pattern<std::vector<std::uint8_t>>(size, seed);
}

std::string PatternText(std::size_t size, std::uint32_t seed)
{
    return Pattern<std::string>(size, seed);
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        // High nibble first: 0xA5 gives "a5".
        text += digits[byte & 15];
    }
    return text;
}

} // namespace testsupport

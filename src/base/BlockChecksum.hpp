#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// The weak checksum of a window of bytes (rsync's pair of 16-bit sums), moved
// along a file one byte at a time for the cost of a few additions.
class RollingChecksum
{
public:
    // Starts over on the window `bytes`.
    void Reset(std::span<const std::uint8_t> bytes);
    // Moves the window one byte on: `out` leaves at its front, `in` joins at its end.
    void Roll(std::uint8_t out, std::uint8_t in)
    {
        a += in - std::uint32_t{out};
        b += a - length * out;
    }
    std::uint32_t Value() const { return (a & 0xFFFFu) | (b << 16); }

private:
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t length = 0;
};

std::uint32_t WeakChecksum(std::span<const std::uint8_t> bytes);

// The first bytes of the block's SHA-256: with the weak checksum they tell a
// block apart; the whole file's SHA-256 still decides what is installed.
inline constexpr std::size_t StrongChecksumSize = 12;
std::array<std::uint8_t, StrongChecksumSize> StrongChecksum(std::span<const std::uint8_t> bytes);

} // namespace base

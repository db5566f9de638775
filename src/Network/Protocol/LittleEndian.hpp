#pragma once

// The one little-endian codec of the wire format (and of Update.db), with the
// writers of the packet header and of the count in front of a data chunk. They
// work in place on bytes that the caller has sized; every reader checks what
// remains before it calls them.

#include "Network/Protocol/Packet.hpp"

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace network::protocol {

template <typename T>
concept WireInteger = std::integral<T> && !std::same_as<T, bool>;

// The value whose bytes, lowest-order first, start `bytes`.
template <WireInteger T>
constexpr T LoadLittleEndian(std::span<const std::uint8_t> bytes)
{
    assert(bytes.size() >= sizeof(T));
    using Bits = std::make_unsigned_t<T>;
    Bits bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits = static_cast<Bits>(bits | static_cast<Bits>(static_cast<Bits>(bytes[i]) << (8 * i)));
    }
    return static_cast<T>(bits);
}

// Writes `value` lowest-order byte first into the start of `bytes`.
template <WireInteger T>
constexpr void StoreLittleEndian(std::span<std::uint8_t> bytes, T value)
{
    assert(bytes.size() >= sizeof(T));
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

// The length field of the packet that starts `packet`: the bytes after the field.
constexpr std::uint32_t ReadLength(std::span<const std::uint8_t> packet)
{
    return LoadLittleEndian<std::uint32_t>(packet);
}

// Writes the length field for a packet of `packetSize` bytes in all.
constexpr void WriteLength(std::span<std::uint8_t> packet, std::size_t packetSize)
{
    StoreLittleEndian(packet, static_cast<std::uint32_t>(packetSize - LengthFieldSize));
}

// Writes the whole header of a packet of `packetSize` bytes; `flags` is
// ReplyFlag or 0.
constexpr void WriteHeader(std::span<std::uint8_t> packet, std::size_t packetSize, std::uint8_t flags,
                           std::uint8_t kind)
{
    assert(packet.size() >= HeaderSize);
    WriteLength(packet, packetSize);
    packet[FlagsOffset] = flags;
    packet[KindOffset] = kind;
}

// Writes the count in front of `count` bytes of a data chunk, string or byte
// sequence; the bytes follow it.
constexpr void WriteChunkPrefix(std::span<std::uint8_t> at, std::uint32_t count)
{
    StoreLittleEndian(at, count);
}

} // namespace network::protocol

#pragma once

#include "Network/Protocol/Packet.hpp"
#include "aus/ErrorCode.hpp"
#include "aus/PacketKind.hpp"
#include "aus/Version.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace network::protocol {

// An outgoing packet under construction. Copies share one buffer.
class OPacket
{
public:
    OPacket(bool reply, std::uint8_t kind);
    OPacket(bool reply, aus::PacketKind kind);

    OPacket& operator<<(bool value);
    OPacket& operator<<(unsigned char value);
    OPacket& operator<<(char value) { return *this << static_cast<unsigned char>(value); }
    OPacket& operator<<(std::uint16_t value);
    OPacket& operator<<(std::uint32_t value);
    OPacket& operator<<(std::uint64_t value);
    OPacket& operator<<(aus::error_code value);
    OPacket& operator<<(std::string_view value);
    OPacket& operator<<(const std::string& value) { return *this << std::string_view(value); }
    // Without this a string literal would convert to bool.
    OPacket& operator<<(const char* value) { return *this << std::string_view(value); }
    OPacket& operator<<(const aus::Version& value);

    // A counted byte sequence (digests, data chunks).
    OPacket& AppendBytes(const std::uint8_t* data, std::size_t size);
    // Bytes as they are, without a count (the extension block after a file list).
    OPacket& AppendUncounted(std::span<const std::uint8_t> bytes);

    // Writes the current size minus 4 into the length field and returns the
    // buffer, ready for the socket. May run again after more appends.
    SharedBuffer Finish();

    std::size_t Size() const { return buffer->size(); }

private:
    void AppendRaw(const void* data, std::size_t size);
    template <typename T>
    void AppendLittleEndian(T value);

    SharedBuffer buffer;
};

} // namespace network::protocol

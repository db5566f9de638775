/*
 * Builds an outgoing packet in a growing shared buffer. The constructor writes the 6-byte header
 * with a zero length field. Each operator<< appends one value lowest-order byte first, and counted
 * values go through AppendBytes, which puts a uint32 count in front. Finish writes the length
 * field from the current size, so it must run after the last append and before the bytes are sent.
 */
#include "Network/Protocol/OPacket.hpp"

#include "Network/Protocol/LittleEndian.hpp"

#include <limits>
#include <stdexcept>

namespace network::protocol {

// The length field stays zero until Finish writes it.
OPacket::OPacket(bool reply, std::uint8_t kind) : buffer(std::make_shared<Buffer>(HeaderSize, 0))
{
    (*buffer)[FlagsOffset] = reply ? ReplyFlag : 0;
    (*buffer)[KindOffset] = kind;
}

OPacket::OPacket(bool reply, aus::PacketKind kind) : OPacket(reply, static_cast<std::uint8_t>(kind)) {}

template <typename T>
void OPacket::AppendLittleEndian(T value)
{
    // The buffer grows by the value's width first, then the value is written into those last
    // bytes.
    buffer->resize(buffer->size() + sizeof(T));
    StoreLittleEndian(std::span(*buffer).last(sizeof(T)), value);
}

void OPacket::AppendRaw(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
}

OPacket& OPacket::operator<<(bool value)
{
    // A bool goes out as a single byte, 1 or 0.
    return *this << static_cast<unsigned char>(value ? 1 : 0);
}

OPacket& OPacket::operator<<(unsigned char value)
{
    buffer->push_back(value);
    return *this;
}

OPacket& OPacket::operator<<(std::uint16_t value)
{
    AppendLittleEndian(value);
    return *this;
}

OPacket& OPacket::operator<<(std::uint32_t value)
{
    AppendLittleEndian(value);
    return *this;
}

OPacket& OPacket::operator<<(std::uint64_t value)
{
    AppendLittleEndian(value);
    return *this;
}

OPacket& OPacket::operator<<(aus::error_code value)
{
    return *this << static_cast<unsigned char>(value);
}

OPacket& OPacket::operator<<(std::string_view value)
{
    // The string's bytes are sent without a terminator, behind a uint32 count.
    return AppendBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

OPacket& OPacket::operator<<(const aus::Version& value)
{
    return *this << value.major << value.minor << value.revision;
}

OPacket& OPacket::AppendBytes(const std::uint8_t* data, std::size_t size)
{
    // The check runs before the buffer grows, so a throw leaves the packet unchanged.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("packet value longer than its 32-bit count");
    }
    buffer->reserve(buffer->size() + CountSize + size);
    // The count bytes are placed before the data. The reserve above lets count and data share a
    // single allocation.
    buffer->resize(buffer->size() + CountSize);
    WriteChunkPrefix(std::span(*buffer).last(CountSize), static_cast<std::uint32_t>(size));
    AppendRaw(data, size);
    return *this;
}

SharedBuffer OPacket::Finish()
{
    // A header plus one uint32 is 10 bytes, so the length field gets 6.
    WriteLength(*buffer, buffer->size());
    return buffer;
}

OPacket& OPacket::AppendUncounted(std::span<const std::uint8_t> bytes)
{
    AppendRaw(bytes.data(), bytes.size());
    return *this;
}

} // namespace network::protocol

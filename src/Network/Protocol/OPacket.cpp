#include "Network/Protocol/OPacket.hpp"

#include <limits>
#include <stdexcept>

namespace network::protocol {

OPacket::OPacket(bool reply, std::uint8_t kind) : buffer(std::make_shared<Buffer>(HeaderSize, 0))
{
    (*buffer)[4] = reply ? ReplyFlag : 0;
    (*buffer)[5] = kind;
}

OPacket::OPacket(bool reply, aus::PacketKind kind) : OPacket(reply, static_cast<std::uint8_t>(kind)) {}

template <typename T>
void OPacket::AppendLittleEndian(T value)
{
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    AppendRaw(bytes, sizeof(T));
}

void OPacket::AppendRaw(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
}

OPacket& OPacket::operator<<(bool value)
{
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
    return AppendBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

OPacket& OPacket::operator<<(const aus::Version& value)
{
    return *this << value.major << value.minor << value.revision;
}

OPacket& OPacket::AppendBytes(const std::uint8_t* data, std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("packet value longer than its 32-bit count");
    }
    buffer->reserve(buffer->size() + 4 + size);
    AppendLittleEndian(static_cast<std::uint32_t>(size));
    AppendRaw(data, size);
    return *this;
}

SharedBuffer OPacket::Finish()
{
    const auto length = static_cast<std::uint32_t>(buffer->size() - LengthFieldSize);
    for (std::size_t i = 0; i < LengthFieldSize; ++i) {
        (*buffer)[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return buffer;
}

} // namespace network::protocol

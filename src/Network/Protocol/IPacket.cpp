/*
 * Reads typed values out of a received packet, starting just past the 6-byte header. Every
 * fixed-width read goes through ReadLittleEndian, and every counted value (string, byte sequence,
 * data chunk) goes through ReadCounted, which reads a uint32 count and then checks it with
 * Require. Each check compares against Remaining(). On a shortfall the cursor jumps to the end and
 * IO_Error is thrown carrying the expected and available byte counts. Copies of a packet share the
 * byte buffer, so spans returned in place point into that shared buffer.
 */
#include "Network/Protocol/IPacket.hpp"

#include "Network/Protocol/LittleEndian.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace network::protocol {

namespace {

[[noreturn]] void ThrowInvalidSize()
{
    // The packet-size text is the only detail attached; there are no byte counts, because nothing
    // has been read yet.
    BOOST_THROW_EXCEPTION(IO_Error() << TagPacketCorrupted(InvalidPacketSize));
}

[[noreturn]] void ThrowShortRead(std::size_t expected, std::size_t available)
{
    BOOST_THROW_EXCEPTION(IO_Error() << TagBufferBytesExpected(static_cast<unsigned int>(expected))
                                     << TagBufferBytesAvailable(static_cast<unsigned int>(available)));
}

} // namespace

IPacket::IPacket(const std::uint8_t* first, const std::uint8_t* last)
{
    // A reversed range gives a negative difference and throws the same way.
    if (last - first < static_cast<std::ptrdiff_t>(HeaderSize)) {
        ThrowInvalidSize();
    }
    // The bytes are copied into a buffer of their own, shared by later copies of this packet.
    buffer = std::make_shared<const Buffer>(first, last);
}

IPacket::IPacket(Buffer&& packet)
{
    if (packet.size() < HeaderSize) {
        ThrowInvalidSize();
    }
    buffer = std::make_shared<const Buffer>(std::move(packet));
}

template <typename T>
T IPacket::ReadLittleEndian()
{
    const std::size_t available = Remaining();
    if (available < sizeof(T)) {
        // Moving the cursor to the end first means a caller that catches the error sees
        // Remaining() == 0, and every later read throws too.
        cursor = buffer->size();
        ThrowShortRead(sizeof(T), available);
    }
    // Lowest-order byte first: bytes 34 12 read as a uint16 give 0x1234.
    const T value = LoadLittleEndian<T>(std::span(*buffer).subspan(cursor));
    cursor += sizeof(T);
    return value;
}

IPacket& IPacket::operator>>(bool& value)
{
    // Any non-zero byte reads as true, not only 1.
    value = ReadLittleEndian<std::uint8_t>() != 0;
    return *this;
}

IPacket& IPacket::operator>>(char& value)
{
    value = static_cast<char>(ReadLittleEndian<std::uint8_t>());
    return *this;
}

IPacket& IPacket::operator>>(unsigned char& value)
{
    value = ReadLittleEndian<std::uint8_t>();
    return *this;
}

IPacket& IPacket::operator>>(std::uint16_t& value)
{
    value = ReadLittleEndian<std::uint16_t>();
    return *this;
}

IPacket& IPacket::operator>>(std::uint32_t& value)
{
    value = ReadLittleEndian<std::uint32_t>();
    return *this;
}

IPacket& IPacket::operator>>(std::uint64_t& value)
{
    value = ReadLittleEndian<std::uint64_t>();
    return *this;
}

IPacket& IPacket::operator>>(aus::error_code& value)
{
    value = static_cast<aus::error_code>(ReadLittleEndian<std::uint8_t>());
    return *this;
}

IPacket& IPacket::operator>>(aus::Version& value)
{
    // Three uint32 values in the order major, minor, revision, 12 bytes in all; a short read
    // partway leaves the earlier fields already set.
    return *this >> value.major >> value.minor >> value.revision;
}

void IPacket::Require(std::uint32_t count)
{
    const std::size_t available = Remaining();
    if (available < count) {
        cursor = buffer->size();
        ThrowShortRead(count, available);
    }
}

std::span<const std::uint8_t> IPacket::ReadCounted()
{
    // The 4-byte count is consumed before the check. With count 0xFFFFFFFF and 10 bytes left after
    // it, Require throws expected 4294967295, available 10, and nothing is allocated.
    const auto count = ReadLittleEndian<std::uint32_t>();
    Require(count);
    // The span points into the shared buffer and stays valid while any copy of this packet holds
    // it.
    std::span<const std::uint8_t> bytes(buffer->data() + cursor, count);
    cursor += count;
    return bytes;
}

IPacket& IPacket::operator>>(std::string& value)
{
    const auto bytes = ReadCounted();
    // The bytes are taken as they are, embedded zero bytes included, with no terminator expected.
    value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return *this;
}

IPacket& IPacket::operator>>(std::vector<std::uint8_t>& value)
{
    const auto bytes = ReadCounted();
    value.assign(bytes.begin(), bytes.end());
    return *this;
}

std::span<const std::uint8_t> IPacket::ReadChunk()
{
    return ReadCounted();
}

unsigned int IPacket::ReadChunk(std::ostream& output)
{
    const auto count = ReadLittleEndian<std::uint32_t>();
    const std::size_t available = Remaining();
    if (available < count) {
        // What was there reaches the stream before the short read is reported.
        output.write(reinterpret_cast<const char*>(buffer->data() + cursor),
                     static_cast<std::streamsize>(available));
        cursor = buffer->size();
        ThrowShortRead(count, available);
    }
    // Count 0 writes nothing and returns 0.
    output.write(reinterpret_cast<const char*>(buffer->data() + cursor), static_cast<std::streamsize>(count));
    cursor += count;
    return count;
}

std::span<const std::uint8_t> IPacket::ReadRest()
{
    // When everything has been read, this is an empty span at the end of the buffer.
    std::span<const std::uint8_t> rest(buffer->data() + cursor, Remaining());
    cursor = buffer->size();
    return rest;
}

} // namespace network::protocol

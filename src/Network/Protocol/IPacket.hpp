#pragma once

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/Packet.hpp"
#include "aus/ErrorCode.hpp"
#include "aus/Version.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace network::protocol {

// A received packet with a forward-only read cursor. Copies share the bytes
// and each has its own cursor. Every short read throws IO_Error.
class IPacket
{
public:
    // Copies [first, last). Fewer than 6 bytes: IO_Error "Invalid packet size".
    IPacket(const std::uint8_t* first, const std::uint8_t* last);
    // Takes a buffer that already holds exactly one whole packet.
    explicit IPacket(Buffer&& packet);

    std::uint8_t Kind() const { return (*buffer)[KindOffset]; }
    bool IsReply() const { return ((*buffer)[FlagsOffset] & ReplyFlag) != 0; }

    IPacket& operator>>(bool& value);
    IPacket& operator>>(char& value);
    IPacket& operator>>(unsigned char& value);
    IPacket& operator>>(std::uint16_t& value);
    IPacket& operator>>(std::uint32_t& value);
    IPacket& operator>>(std::uint64_t& value);
    IPacket& operator>>(aus::error_code& value);
    IPacket& operator>>(std::string& value);
    IPacket& operator>>(std::vector<std::uint8_t>& value);
    IPacket& operator>>(aus::Version& value);

    // Reads a data chunk and writes its bytes to the stream; returns its count.
    unsigned int ReadChunk(std::ostream& output);
    // Reads a data chunk and returns its bytes in place, valid while the packet lives.
    std::span<const std::uint8_t> ReadChunk();

    // Every byte not read yet, in place, valid while the packet lives; the
    // cursor moves to the end.
    std::span<const std::uint8_t> ReadRest();

    // Bytes not read yet.
    std::size_t Remaining() const { return buffer->size() - cursor; }
    // The whole packet, header included.
    const Buffer& Bytes() const { return *buffer; }

private:
    template <typename T>
    T ReadLittleEndian();
    // Checks a declared count against what remains; throws the whole shortfall.
    void Require(std::uint32_t count);
    // The count, then the checked span of that many bytes.
    std::span<const std::uint8_t> ReadCounted();

    std::shared_ptr<const Buffer> buffer;
    std::size_t cursor = HeaderSize;
};

using IPacketPtr = std::shared_ptr<IPacket>;

} // namespace network::protocol

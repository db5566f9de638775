/*
 * Builds the launcher's outgoing request packets: each opens an OPacket of its kind with false as
 * the first constructor argument, then streams the body fields in the order the header lists them.
 */
#include "Network/Common/Requests.hpp"

#include "aus/PacketKind.hpp"

namespace network::common {

namespace {

// The only way the launcher asks for anything.
constexpr unsigned char RequestByIndex = 1;

} // namespace

protocol::OPacket MakeFileListRequest()
{
    protocol::OPacket packet(false, aus::PacketKind::FileList);
    packet << RequestByIndex;
    return packet;
}

protocol::OPacket MakeDownloadRequest(std::uint16_t index, std::uint64_t offset, std::uint64_t length)
{
    protocol::OPacket packet(false, aus::PacketKind::Download);
    // Stream order is wire order: byte, index, offset, length.
    packet << RequestByIndex << index << offset << length;
    return packet;
}

protocol::OPacket MakeBlockDigestRequest(const protocol::BlockDigestRequest& request)
{
    protocol::OPacket packet(false, aus::PacketKind::BlockDigests);
    packet << request;
    return packet;
}

} // namespace network::common

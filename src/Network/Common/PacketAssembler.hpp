#pragma once

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/Packet.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

namespace network::common {

// The refusal of a length that is valid but above the limit: an IO_Error like
// any other bad length, which a caller that set the limit can tell apart.
struct PacketTooLong : virtual protocol::IO_Error
{
};

// Cuts a received byte stream into packets. Knows no socket: bytes go in,
// whole packets come out in arrival order.
//
// A declared length below 2, one whose total size (length + 4) does not fit
// in 32 bits, or one above the limit is refused with IO_Error "Invalid packet
// size" as soon as the length field is complete, before its body is buffered.
// After that every Feed refuses again: the stream position is lost.
class PacketAssembler
{
public:
    explicit PacketAssembler(std::uint32_t maxPacketLength = std::numeric_limits<std::uint32_t>::max());

    // Takes `count` bytes; true when at least one whole packet is queued.
    // Packets completed before a refused length stay queued.
    bool Feed(const std::uint8_t* bytes, std::size_t count);
    // The oldest queued packet, or null when none is queued.
    protocol::IPacketPtr Pop();
    // The limit for length fields read from now on.
    void SetMaxPacketLength(std::uint32_t length) { maxPacketLength = length; }

    bool HasPacket() const { return !queue.empty(); }
    std::size_t QueuedCount() const { return queue.size(); }
    // Bytes held of a packet that is not complete yet.
    std::size_t PendingSize() const { return pending.size(); }
    // Memory held for them.
    std::size_t PendingCapacity() const { return pending.capacity(); }
    // The length field of the packet being collected; 0 while it is not complete.
    std::uint32_t PendingLength() const { return pendingLength; }

private:
    // The total size for a declared length; throws for a length it refuses.
    std::size_t TotalSize(std::uint32_t length);
    // Moves bytes into pending until its packet is whole; returns how many it took.
    std::size_t FillPending(const std::uint8_t* bytes, std::size_t count);

    protocol::Buffer pending;
    std::deque<protocol::IPacketPtr> queue;
    std::uint32_t pendingLength = 0;
    std::uint32_t maxPacketLength;
    bool refused = false;
};

} // namespace network::common

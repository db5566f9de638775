#include "Network/Common/PacketAssembler.hpp"

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/LittleEndian.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <memory>
#include <span>

namespace network::common {

namespace {

constexpr std::size_t MaxReservation = 1024 * 1024;

} // namespace

PacketAssembler::PacketAssembler(std::uint32_t maxPacketLength) : maxPacketLength(maxPacketLength) {}

std::size_t PacketAssembler::TotalSize(std::uint32_t length)
{
    // A length of 2^32 - 4 and above would wrap the 32-bit total below the
    // header size, so it is as invalid as a length of 0 or 1.
    constexpr std::uint32_t minimum = protocol::HeaderSize - protocol::LengthFieldSize;
    constexpr std::uint32_t largestUnwrapped =
        std::numeric_limits<std::uint32_t>::max() - protocol::LengthFieldSize;
    if (length < minimum || length > largestUnwrapped) {
        refused = true;
        BOOST_THROW_EXCEPTION(protocol::IO_Error()
                              << protocol::TagPacketCorrupted(protocol::InvalidPacketSize));
    }
    if (length > maxPacketLength) {
        refused = true;
        BOOST_THROW_EXCEPTION(PacketTooLong() << protocol::TagPacketCorrupted(protocol::InvalidPacketSize));
    }
    return static_cast<std::size_t>(length) + protocol::LengthFieldSize;
}

std::size_t PacketAssembler::FillPending(const std::uint8_t* bytes, std::size_t count)
{
    std::size_t taken = 0;
    if (pendingLength == 0) {
        taken = std::min(protocol::LengthFieldSize - pending.size(), count);
        pending.insert(pending.end(), bytes, bytes + taken);
        if (pending.size() < protocol::LengthFieldSize) {
            return taken;
        }
        const std::uint32_t length = protocol::ReadLength(pending);
        // Reserving the whole packet once keeps its bytes from being copied
        // again as pending grows; a large one grows with what arrives, so a
        // declared length pins no memory the peer has not sent.
        pending.reserve(std::min(TotalSize(length), MaxReservation));
        pendingLength = length;
    }
    const std::size_t total = static_cast<std::size_t>(pendingLength) + protocol::LengthFieldSize;
    const std::size_t wanted = std::min(total - pending.size(), count - taken);
    pending.insert(pending.end(), bytes + taken, bytes + taken + wanted);
    taken += wanted;
    if (pending.size() == total) {
        queue.push_back(std::make_shared<protocol::IPacket>(std::move(pending)));
        pending = protocol::Buffer();
        pendingLength = 0;
    }
    return taken;
}

bool PacketAssembler::Feed(const std::uint8_t* bytes, std::size_t count)
{
    if (refused) {
        BOOST_THROW_EXCEPTION(protocol::IO_Error()
                              << protocol::TagPacketCorrupted(protocol::InvalidPacketSize));
    }
    if (!pending.empty()) {
        const std::size_t taken = FillPending(bytes, count);
        bytes += taken;
        count -= taken;
        if (!pending.empty()) {
            return HasPacket();
        }
    }
    // Whole packets are copied straight from the caller's bytes, once each.
    while (count >= protocol::LengthFieldSize) {
        const std::size_t total = TotalSize(protocol::ReadLength(std::span(bytes, count)));
        if (count < total) {
            break;
        }
        queue.push_back(std::make_shared<protocol::IPacket>(bytes, bytes + total));
        bytes += total;
        count -= total;
    }
    if (count > 0) {
        FillPending(bytes, count);
    }
    return HasPacket();
}

protocol::IPacketPtr PacketAssembler::Pop()
{
    if (queue.empty()) {
        return nullptr;
    }
    auto packet = std::move(queue.front());
    queue.pop_front();
    return packet;
}

} // namespace network::common

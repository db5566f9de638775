// Arbitrary bytes as the body of a block-digest reply and as an offer record.
// The reply read must end in digests, a refusal or IO_Error, never take more
// digests than asked for, and digests read in full write out to the same bytes.
#include "Network/Protocol/BlockDigests.hpp"
#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

using network::protocol::IO_Error;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)network::protocol::DecodeBlockDigestOffer(std::span(data, size));
    if (size < 2) {
        return 0;
    }
    // The first two bytes say how many digests were asked for.
    const std::uint32_t asked = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8;
    network::protocol::Buffer packet{0, 0, 0, 0, 1, 12};
    packet.insert(packet.end(), data + 2, data + size);
    network::protocol::IPacket reply(std::move(packet));
    try {
        const auto read = network::protocol::ReadBlockDigestReply(reply, asked);
        const auto* digests = std::get_if<network::protocol::BlockDigestReply>(&read);
        if (digests == nullptr) {
            return 0;
        }
        if (digests->digests.size() > asked) {
            __builtin_trap();
        }
        network::protocol::OPacket again(true, aus::PacketKind::BlockDigests);
        again << *digests;
        const auto bytes = again.Finish();
        // Any non-zero ok byte reads as true; everything after it is exact.
        const std::size_t body = bytes->size() - 6;
        if (body > size - 2 || !std::equal(bytes->begin() + 7, bytes->end(), data + 3)) {
            __builtin_trap();
        }
    } catch (const IO_Error&) {
    }
    return 0;
}

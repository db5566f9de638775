/*
 * Encodes and decodes the block-digest wire forms: the 8-byte offer record, the request appended
 * to an OPacket, and the reply, whose digests follow as raw uncounted bytes, 16 per block: a
 * little-endian 32-bit weak sum then 12 strong bytes. ReadBlockDigestReply mirrors the reply
 * writer field for field and checks the count against the caller's limit and the bytes left before
 * sizing the vector.
 */
#include "Network/Protocol/BlockDigests.hpp"

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/LittleEndian.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>

namespace network::protocol {

namespace {

constexpr std::size_t OfferSize = 4 + 4;
constexpr std::uint8_t ByIndex = 1;

[[noreturn]] void ThrowShort(std::uint64_t expected, std::size_t available)
{
    // Expected is clamped to 32 bits because the tags take unsigned int; 2^32 - 1 digests of 16
    // bytes would otherwise wrap to a small number.
    BOOST_THROW_EXCEPTION(IO_Error() << TagBufferBytesExpected(static_cast<unsigned int>(
                                            std::min<std::uint64_t>(expected, 0xFFFFFFFFu)))
                                     << TagBufferBytesAvailable(static_cast<unsigned int>(available)));
}

} // namespace

std::vector<std::uint8_t> EncodeBlockDigestOffer(const BlockDigestOffer& offer)
{
    std::vector<std::uint8_t> out(OfferSize);
    StoreLittleEndian(std::span(out), offer.blockSize);
    StoreLittleEndian(std::span(out).subspan(4), offer.maxBlocksPerReply);
    return out;
}

std::optional<BlockDigestOffer> DecodeBlockDigestOffer(std::span<const std::uint8_t> record)
{
    if (record.size() < OfferSize) {
        return std::nullopt;
    }
    BlockDigestOffer offer;
    offer.blockSize = LoadLittleEndian<std::uint32_t>(record);
    offer.maxBlocksPerReply = LoadLittleEndian<std::uint32_t>(record.subspan(4));
    // Example: a block size of 256 or 2^21, or 0 or 70000 digests per reply, each gives nullopt.
    if (offer.blockSize < MinBlockSize || offer.blockSize > MaxBlockSize || offer.maxBlocksPerReply == 0 ||
        offer.maxBlocksPerReply > MaxBlocksPerReply) {
        return std::nullopt;
    }
    return offer;
}

OPacket& operator<<(OPacket& packet, const BlockDigestRequest& request)
{
    packet << ByIndex << request.index;
    packet.AppendBytes(request.digest.data(), request.digest.size());
    return packet << request.firstBlock << request.blockCount;
}

OPacket& operator<<(OPacket& packet, const BlockDigestReply& reply)
{
    // The leading true is the `ok` flag ReadBlockDigestReply reads first; false there means an
    // error code follows instead.
    packet << true << reply.blockSize << reply.firstBlock << static_cast<std::uint32_t>(reply.digests.size());
    std::vector<std::uint8_t> bytes(reply.digests.size() * BlockDigestSize);
    std::span<std::uint8_t> out(bytes);
    for (const BlockDigest& digest : reply.digests) {
        StoreLittleEndian(out, digest.weak);
        std::copy(digest.strong.begin(), digest.strong.end(), out.begin() + 4);
        out = out.subspan(BlockDigestSize);
    }
    // The digest bytes have no count prefix; the reader uses the count written above.
    return packet.AppendUncounted(bytes);
}

std::variant<aus::error_code, BlockDigestReply> ReadBlockDigestReply(IPacket& packet, std::uint32_t maxCount)
{
    bool ok = false;
    packet >> ok;
    if (!ok) {
        aus::error_code code{};
        packet >> code;
        return code;
    }
    BlockDigestReply reply;
    std::uint32_t count = 0;
    packet >> reply.blockSize >> reply.firstBlock >> count;
    if (count > maxCount) {
        // An over-limit count reports as a short buffer with 0 available, the same IO_Error a
        // truncated reply gives.
        ThrowShort(std::uint64_t{count} * BlockDigestSize, 0);
    }
    const std::uint64_t bytes = std::uint64_t{count} * BlockDigestSize;
    if (packet.Remaining() < bytes) {
        ThrowShort(bytes, packet.Remaining());
    }
    std::span<const std::uint8_t> in = packet.ReadRest().first(static_cast<std::size_t>(bytes));
    reply.digests.resize(count);
    for (BlockDigest& digest : reply.digests) {
        digest.weak = LoadLittleEndian<std::uint32_t>(in);
        std::copy_n(in.begin() + 4, StrongDigestSize, digest.strong.begin());
        in = in.subspan(BlockDigestSize);
    }
    return reply;
}

} // namespace network::protocol

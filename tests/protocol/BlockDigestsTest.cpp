/*
 * Checks the block-digest packet code against the test-support wire builders. Requests and replies
 * built with OPacket are compared byte for byte with the builders, and replies are read back
 * through Received, which turns a finished packet into an IPacket as if it had come off the wire.
 * Reading a reply takes the largest digest count the caller asked for. Counts over that limit, or
 * larger than the bytes present, must throw IO_Error. Offer records are decoded only when their
 * block size and per-reply count fall within fixed limits.
 */
#include "Network/Protocol/BlockDigests.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using network::protocol::BlockDigest;
using network::protocol::BlockDigestOffer;
using network::protocol::BlockDigestReply;
using network::protocol::BlockDigestRequest;
using network::protocol::Buffer;
using network::protocol::DecodeBlockDigestOffer;
using network::protocol::EncodeBlockDigestOffer;
using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::OPacket;
using network::protocol::ReadBlockDigestReply;

namespace {

IPacket Received(OPacket packet)
{
    Buffer bytes = *packet.Finish();
    return IPacket(std::move(bytes));
}

// Distinct seeds give distinct digests, for example seed 2 gives weak 0x02040608 and strong bytes
// 2, 3, 4 and so on, so a swapped or dropped digest shows.
BlockDigest DigestOf(std::uint8_t seed)
{
    BlockDigest digest;
    digest.weak = 0x01020304u * seed;
    for (std::size_t i = 0; i < digest.strong.size(); ++i) {
        digest.strong[i] = static_cast<std::uint8_t>(seed + i);
    }
    return digest;
}

} // namespace

TEST(BlockDigests, RequestBytesAreByIndexIndexCountedDigestFirstAndCount)
{
    OPacket packet(false, aus::PacketKind::BlockDigests);
    // Each field has a different width and distinct byte values, so a field in the wrong order or
    // of the wrong width changes the bytes.
    packet << BlockDigestRequest{0x0102, std::vector<std::uint8_t>(32, 0xEE), 0x1122334455667788ull, 1024};
    const Buffer bytes = *packet.Finish();
    EXPECT_EQ(bytes,
              testsupport::BlockDigestsRequestPacket(0x0102, Buffer(32, 0xEE), 0x1122334455667788ull, 1024));
}

TEST(BlockDigests, ReplyReadsBackWhatWasWritten)
{
    OPacket packet(true, aus::PacketKind::BlockDigests);
    const BlockDigestReply sent{4096, 7, {DigestOf(1), DigestOf(2), DigestOf(3)}};
    packet << sent;
    std::vector<testsupport::WireBlockDigest> written;
    for (const BlockDigest& digest : sent.digests) {
        written.push_back({digest.weak, digest.strong});
    }
    EXPECT_EQ(*packet.Finish(), testsupport::BlockDigestsReply(4096, 7, written));
    auto received = Received(packet);
    // The limit equals the count sent, so a limit exactly equal to the count must be accepted.
    const auto read = ReadBlockDigestReply(received, 3);
    ASSERT_TRUE(std::holds_alternative<BlockDigestReply>(read));
    const auto& reply = std::get<BlockDigestReply>(read);
    EXPECT_EQ(reply.blockSize, 4096u);
    EXPECT_EQ(reply.firstBlock, 7u);
    EXPECT_EQ(reply.digests, sent.digests);
}

TEST(BlockDigests, RefusalCarriesTheServersCode)
{
    OPacket packet(true, aus::PacketKind::BlockDigests);
    // A refusal is a false success flag followed by the error code.
    packet << false << aus::error_code::FileChanged;
    auto received = Received(packet);
    const auto read = ReadBlockDigestReply(received, 10);
    ASSERT_TRUE(std::holds_alternative<aus::error_code>(read));
    EXPECT_EQ(std::get<aus::error_code>(read), aus::error_code::FileChanged);
}

// Counts a hostile server could send: none is believed before the bytes are there.
TEST(BlockDigests, CountsBeyondTheAskedOrTheBytesThereThrowBeforeAllocating)
{
    struct Case
    {
        const char* what;
        std::uint32_t declared;
        std::size_t present;
        std::uint32_t maxCount;
    };
    // Each digest takes 16 bytes of body here. The huge count with no bytes must throw before any
    // digest storage is reserved; the other two cases exceed the asked count or stop one digest
    // short.
    const Case cases[] = {
        {"more than asked", 3, 3, 2},
        {"huge count, no bytes", 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
        {"one digest short", 3, 2, 3},
    };
    for (const Case& c : cases) {
        // The body starts with the single byte 1, where a refusal has false, followed by block
        // size 4096, first block 0 and the declared count.
        Buffer body{1};
        testsupport::WriteUint32(body, 4096);
        testsupport::WriteUint64(body, 0);
        testsupport::WriteUint32(body, c.declared);
        body.resize(body.size() + c.present * 16, 0x11);
        IPacket received(
            testsupport::PacketBytes(testsupport::ReplyFlags, testsupport::BlockDigestsKind, body));
        EXPECT_THROW(ReadBlockDigestReply(received, c.maxCount), IO_Error) << c.what;
    }
}

TEST(BlockDigests, OfferIsReadOnlyWithinItsLimits)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint32_t> blockSize;
    };
    const auto offer = [](std::uint32_t blockSize, std::uint32_t perReply) {
        return EncodeBlockDigestOffer({blockSize, perReply});
    };
    auto longer = offer(4096, 1024);
    longer.push_back(0x99);
    // As these cases show, the limits are inclusive: a block size from 512 to 1 << 20 and from 1
    // to 65536 digests per reply. Trailing bytes after a valid record are ignored, but a record
    // too short to hold its fields is rejected.
    const Case cases[] = {
        {"the server's offer", offer(4096, 1024), 4096},
        {"bytes for later builds", longer, 4096},
        {"smallest block", offer(512, 1), 512},
        {"largest block and reply", offer(1u << 20, 65536), 1u << 20},
        {"block too small", offer(511, 1024), std::nullopt},
        {"block too large", offer((1u << 20) + 1, 1024), std::nullopt},
        {"no digests per reply", offer(4096, 0), std::nullopt},
        {"too many per reply", offer(4096, 65537), std::nullopt},
        {"short record", {0x00, 0x10, 0x00}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto decoded = DecodeBlockDigestOffer(c.bytes);
        ASSERT_EQ(decoded.has_value(), c.blockSize.has_value()) << c.what;
        if (decoded) {
            EXPECT_EQ(decoded->blockSize, *c.blockSize) << c.what;
        }
    }
}

/*
 * Checks that the assembler cuts a byte stream into whole packets however the stream is split
 * across feeds, queues them in order for Pop, and refuses bad declared lengths. On the wire each
 * packet is a 4-byte length field, then that many bytes: a flags byte, a kind byte and the body,
 * so a packet of length L takes L + 4 bytes. Each test holds its own assembler, calls Feed, then
 * drains it with Pop until Pop gives null. PendingSize, PendingLength and QueuedCount show the
 * state left between feeds.
 */
#include "Network/Common/PacketAssembler.hpp"
#include "support/WireBytes.hpp"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using network::common::PacketAssembler;
using network::protocol::Buffer;
using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::TagBufferBytesAvailable;
using network::protocol::TagBufferBytesExpected;
using network::protocol::TagPacketCorrupted;
using testsupport::Joined;
using testsupport::LengthField;

namespace {

// The length counts the flags and kind bytes and the body, so Packet(2, ...) has an empty body and
// Packet(300, ...) takes 304 bytes in all.
Buffer Packet(std::uint32_t length, std::uint8_t flags, std::uint8_t kind, std::uint8_t fill = 0xAB)
{
    return testsupport::FilledPacket(length, flags, kind, fill);
}

// Feeds `stream` cut at `cuts` and returns every packet that came out, in order.
std::vector<Buffer> FeedInPieces(const Buffer& stream, const std::vector<std::size_t>& cuts)
{
    PacketAssembler assembler;
    std::vector<Buffer> packets;
    std::size_t from = 0;
    // Feeds the bytes from `from` up to `to`, then pops every packet that feed completed, so
    // packets are taken as soon as they are whole and not only at the end.
    auto feed = [&](std::size_t to) {
        assembler.Feed(stream.data() + from, to - from);
        while (auto packet = assembler.Pop()) {
            packets.push_back(packet->Bytes());
        }
        from = to;
    };
    for (std::size_t cut : cuts) {
        feed(cut);
    }
    feed(stream.size());
    // Every stream here ends on a packet boundary, so nothing may stay pending once the last piece
    // is fed.
    EXPECT_EQ(assembler.PendingSize(), 0u);
    return packets;
}

std::string Corruption(const IO_Error& error)
{
    const auto* text = boost::get_error_info<TagPacketCorrupted>(error);
    // Returning a placeholder instead of dereferencing null turns a missing tag into a readable
    // test failure.
    return text != nullptr ? *text : std::string("(no TagPacketCorrupted)");
}

// These take 6, 13 and 304 bytes, so they start at offsets 0, 6 and 19 of the 323-byte joined
// stream.
const std::vector<Buffer> ThreePackets{Packet(2, 1, 10), Packet(9, 3, 11, 0x11), Packet(300, 1, 11, 0x22)};

} // namespace

TEST(PacketAssembler, GivesTheSamePacketsHoweverTheStreamIsCut)
{
    const Buffer stream = Joined(ThreePackets);
    struct Case
    {
        const char* what;
        std::vector<std::size_t> cuts;
    };
    const std::vector<Case> cases{
        {"all at once", {}},
        {"inside the first length field", {2}},
        {"right after the first length field", {4}},
        {"inside the header", {5}},
        {"on a packet boundary", {6}},
        {"inside the second length field", {7, 9}},
        {"inside a body, then inside a length field", {12, 18}},
        {"every length field byte on its own", {1, 2, 3, 7, 8, 9, 21, 22, 23}},
        {"one byte short of the end", {stream.size() - 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FeedInPieces(stream, c.cuts), ThreePackets) << c.what;
    }

    std::vector<std::size_t> everyByte;
    // Tries every single cut from 1 to size - 1, then all of them together, which feeds one byte
    // per call.
    for (std::size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
        EXPECT_EQ(FeedInPieces(stream, {i}), ThreePackets) << "one cut at " << i;
    }
    EXPECT_EQ(FeedInPieces(stream, everyByte), ThreePackets) << "one byte per feed";
}

TEST(PacketAssembler, QueuesPacketsOfOneFeedInOrderAndKeepsTheRestPending)
{
    PacketAssembler assembler;
    const Buffer stream = Joined(
        {ThreePackets[0], ThreePackets[1], Buffer(ThreePackets[2].begin(), ThreePackets[2].begin() + 7)});

    // Two whole packets plus the first 7 bytes of the third: its length field already reads 300,
    // and 3 more of its bytes stay pending.
    EXPECT_TRUE(assembler.Feed(stream.data(), stream.size()));
    EXPECT_EQ(assembler.QueuedCount(), 2u);
    EXPECT_EQ(assembler.PendingSize(), 7u);
    EXPECT_EQ(assembler.PendingLength(), 300u);
    EXPECT_EQ(assembler.Pop()->Bytes(), ThreePackets[0]);
    EXPECT_EQ(assembler.Pop()->Bytes(), ThreePackets[1]);
    EXPECT_EQ(assembler.Pop(), nullptr);
    EXPECT_FALSE(assembler.Feed(nullptr, 0));

    EXPECT_TRUE(assembler.Feed(ThreePackets[2].data() + 7, ThreePackets[2].size() - 7));
    EXPECT_EQ(assembler.Pop()->Bytes(), ThreePackets[2]);
    EXPECT_EQ(assembler.PendingSize(), 0u);
    EXPECT_EQ(assembler.PendingLength(), 0u);
}

TEST(PacketAssembler, KeepsAPartialLengthFieldUntilTheNextFeed)
{
    PacketAssembler assembler;
    const Buffer packet = ThreePackets[1];

    // Three bytes do not make a whole length field, so PendingLength stays 0 until the fourth and
    // fifth bytes arrive and it reads 9.
    EXPECT_FALSE(assembler.Feed(packet.data(), 3));
    EXPECT_EQ(assembler.PendingSize(), 3u);
    EXPECT_EQ(assembler.PendingLength(), 0u);
    EXPECT_FALSE(assembler.Feed(packet.data() + 3, 2));
    EXPECT_EQ(assembler.PendingLength(), 9u);
    EXPECT_TRUE(assembler.Feed(packet.data() + 5, packet.size() - 5));
    EXPECT_EQ(assembler.Pop()->Bytes(), packet);
}

TEST(PacketAssembler, LengthTwoIsAnEmptyBody)
{
    PacketAssembler assembler;
    const Buffer packet = Packet(2, 0x03, 11);
    ASSERT_TRUE(assembler.Feed(packet.data(), packet.size()));
    auto received = assembler.Pop();
    EXPECT_EQ(received->Kind(), 11);
    EXPECT_TRUE(received->IsReply());
    try {
        bool ok = false;
        *received >> ok;
        FAIL() << "read from an empty body";
    } catch (const IO_Error& error) {
        EXPECT_EQ(*boost::get_error_info<TagBufferBytesExpected>(error), 1u);
        EXPECT_EQ(*boost::get_error_info<TagBufferBytesAvailable>(error), 0u);
    }
}

TEST(PacketAssembler, RefusesBadLengthsAsSoonAsTheLengthFieldIsWhole)
{
    constexpr std::uint32_t limit = 1000;
    struct Case
    {
        std::uint32_t length;
        std::uint32_t maxPacketLength;
    };
    const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // Lengths 0 and 1 are shorter than the flags and kind bytes. Lengths at the 32-bit top are
    // refused even with no limit, and anything over the limit is refused.
    const std::vector<Case> cases{
        {0, top},   {1, top},           {top - 3, top},   {top - 2, top}, {top - 1, top},
        {top, top}, {limit + 1, limit}, {top - 3, limit}, {0, limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", limit " + std::to_string(c.maxPacketLength));
        PacketAssembler assembler(c.maxPacketLength);
        const Buffer field = LengthField(c.length);
        // Three bytes of the field are taken without error; the refusal comes with the fourth
        // byte, before any body arrives.
        EXPECT_FALSE(assembler.Feed(field.data(), 3));
        try {
            assembler.Feed(field.data() + 3, 1);
            FAIL() << "accepted";
        } catch (const IO_Error& error) {
            EXPECT_EQ(Corruption(error), "Invalid packet size");
        }
        // Nothing of the refused packet's body was reserved or buffered.
        EXPECT_LE(assembler.PendingSize(), 4u);
        // The stream position is lost, so the assembler stays refused.
        const Buffer good = ThreePackets[0];
        EXPECT_THROW(assembler.Feed(good.data(), good.size()), IO_Error);
    }
}

// A declared length is a claim, not bytes: the memory held grows with what
// arrives, and the packet still comes out whole.
TEST(PacketAssembler, HoldsMemoryForWhatArrivedNotForWhatWasDeclared)
{
    const std::uint32_t length = 64u << 20;
    PacketAssembler assembler(length);
    Buffer start = LengthField(length);
    start.insert(start.end(), {0x01, 11});
    EXPECT_FALSE(assembler.Feed(start.data(), start.size()));
    EXPECT_LE(assembler.PendingCapacity(), 2u << 20);

    const Buffer body(length - 2, 0x5A);
    // The body comes in 32800-byte pieces. While less than 1 MiB of it has arrived, capacity must
    // stay at or under 2 MiB.
    for (std::size_t at = 0; at < body.size(); at += 32800) {
        const std::size_t count = std::min<std::size_t>(32800, body.size() - at);
        assembler.Feed(body.data() + at, count);
        if (at < (1u << 20)) {
            EXPECT_LE(assembler.PendingCapacity(), 2u << 20);
        }
    }
    ASSERT_TRUE(assembler.HasPacket());
    const auto packet = assembler.Pop();
    // That is the length plus the 4-byte field. Byte 6 is the first body byte after the length
    // field, flags and kind.
    ASSERT_EQ(packet->Bytes().size(), std::size_t{length} + 4);
    EXPECT_EQ(packet->Bytes()[6], 0x5A);
    EXPECT_EQ(packet->Bytes().back(), 0x5A);
}

TEST(PacketAssembler, AcceptsALengthExactlyAtTheLimit)
{
    PacketAssembler assembler(300);
    const Buffer packet = ThreePackets[2];
    EXPECT_TRUE(assembler.Feed(packet.data(), packet.size()));
    EXPECT_EQ(assembler.Pop()->Bytes(), packet);
}

TEST(PacketAssembler, KeepsPacketsCompletedBeforeARefusedLength)
{
    PacketAssembler assembler;
    // LengthField(1) is refused once it is whole, after the first two packets are queued; the
    // throw must not drop them.
    const Buffer stream = Joined({ThreePackets[0], ThreePackets[1], LengthField(1)});
    EXPECT_THROW(assembler.Feed(stream.data(), stream.size()), IO_Error);
    EXPECT_EQ(assembler.QueuedCount(), 2u);
    EXPECT_EQ(assembler.Pop()->Bytes(), ThreePackets[0]);
}

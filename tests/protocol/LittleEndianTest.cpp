/*
 * Checks the little-endian store and load helpers, and the in-place header and chunk-prefix
 * writers, against what OPacket writes and IPacket reads. ExpectBytes stores a value between two
 * guard bytes, checks the exact bytes and that neither guard changed, then loads the value back.
 * The second test frames a download reply by hand and requires it to equal the OPacket reply byte
 * for byte.
 */
#include "Network/Protocol/LittleEndian.hpp"

#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

using namespace network::protocol;

namespace {

// Stores `value` behind a guard byte on either side and loads it back.
template <typename T>
void ExpectBytes(T value, const Buffer& expected)
{
    // sizeof(T) + 2 leaves one 0xEE guard before and one after the value, so a write of the wrong
    // width shows up as a changed guard.
    Buffer bytes(sizeof(T) + 2, 0xEE);
    StoreLittleEndian(std::span(bytes).subspan(1), value);
    // Unary plus prints a uint8_t as a number rather than as a character.
    EXPECT_EQ(Buffer(bytes.begin() + 1, bytes.end() - 1), expected) << +value;
    EXPECT_EQ(bytes.front(), 0xEE);
    EXPECT_EQ(bytes.back(), 0xEE);
    EXPECT_EQ(LoadLittleEndian<T>(std::span(bytes).subspan(1)), value);
}

} // namespace

TEST(LittleEndian, EachWidthStoresLowestByteFirstAndLoadsBack)
{
    ExpectBytes<std::uint8_t>(0xFE, {0xFE});
    ExpectBytes<std::uint16_t>(0x1234, {0x34, 0x12});
    ExpectBytes<std::uint16_t>(0xFF80, {0x80, 0xFF});
    ExpectBytes<std::uint32_t>(0x80FF0102, {0x02, 0x01, 0xFF, 0x80});
    ExpectBytes<std::uint64_t>(1, {1, 0, 0, 0, 0, 0, 0, 0});
    ExpectBytes<std::uint64_t>(0x8091A2B3C4D5E6F7, {0xF7, 0xE6, 0xD5, 0xC4, 0xB3, 0xA2, 0x91, 0x80});
    // Signed values travel as their two's complement bits.
    ExpectBytes<std::int64_t>(-2, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ExpectBytes<std::int64_t>(INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80});
}

TEST(LittleEndian, HeaderAndChunkPrefixWritersMatchWhatThePacketClassesWriteAndRead)
{
    // A download reply carrying three bytes, built by OPacket ...
    OPacket reply(true, aus::PacketKind::Download);
    const std::uint8_t data[] = {7, 8, 9};
    reply << true;
    reply.AppendBytes(data, sizeof data);
    const Buffer expected = *reply.Finish();

    // ... and in place, the way the server frames its batches.
    Buffer framed(HeaderSize + 1 + CountSize + sizeof data);
    // Layout: the header, one ok byte (set to 1 below), a chunk count, then the 3 data bytes.
    // WriteHeader takes the total size and derives the length field from it.
    WriteHeader(framed, framed.size(), ReplyFlag, static_cast<std::uint8_t>(aus::PacketKind::Download));
    framed[HeaderSize] = 1;
    WriteChunkPrefix(std::span(framed).subspan(HeaderSize + 1), sizeof data);
    std::copy(std::begin(data), std::end(data), framed.end() - sizeof data);
    EXPECT_EQ(framed, expected);
    // The length field counts every byte after itself, so it is the total minus LengthFieldSize.
    EXPECT_EQ(ReadLength(framed), framed.size() - LengthFieldSize);

    IPacket packet(framed.data(), framed.data() + framed.size());
    EXPECT_TRUE(packet.IsReply());
    EXPECT_EQ(packet.Kind(), static_cast<std::uint8_t>(aus::PacketKind::Download));
    bool ok = false;
    packet >> ok;
    const auto chunk = packet.ReadChunk();
    EXPECT_TRUE(ok);
    EXPECT_EQ(Buffer(chunk.begin(), chunk.end()), Buffer(std::begin(data), std::end(data)));

    // A request header: no reply flag.
    Buffer request(HeaderSize + 1);
    WriteHeader(request, request.size(), 0, static_cast<std::uint8_t>(aus::PacketKind::FileList));
    // Length 3 covers the flags byte 0, the kind byte and the one body byte, which stays zero.
    EXPECT_EQ(request, (Buffer{3, 0, 0, 0, 0, 10, 0}));
}

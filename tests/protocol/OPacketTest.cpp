/*
 * Checks OPacket, which builds an outgoing packet: a four-byte little-endian length, a flags byte
 * holding the reply bit, a kind byte, then the values added by operator<< and AppendBytes. Finish
 * writes the length of the bytes present at that moment and returns a pointer to the buffer.
 * Copies of one OPacket append into that same buffer. The last test reads every type back through
 * IPacket.
 */
#include "Network/Protocol/OPacket.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "aus/PacketKind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using network::protocol::Buffer;
using network::protocol::IPacket;
using network::protocol::OPacket;

namespace {

// Takes a copy of the packet, calls Finish on it and dereferences the buffer it returns.
Buffer Finished(OPacket packet)
{
    return *packet.Finish();
}

struct WireCase
{
    const char* what;
    OPacket packet;
    Buffer bytes;
};

OPacket DownloadRequest(std::uint16_t index, std::uint64_t offset, std::uint64_t length)
{
    OPacket packet(false, aus::PacketKind::Download);
    packet << static_cast<unsigned char>(1) << index << offset << length;
    return packet;
}

} // namespace

TEST(OPacket, WritesTheExactBytesOfEachRequest)
{
    OPacket hello(false, aus::PacketKind::Hello);
    hello << aus::LauncherVersion;
    OPacket fileList(false, aus::PacketKind::FileList);
    fileList << static_cast<unsigned char>(1);
    OPacket uint64Value(false, 0);
    uint64Value << std::uint64_t{1};
    OPacket uint16Value(false, 0);
    uint16Value << std::uint16_t{0x1234};

    // Length 0x15 = 21 is the 2 bytes of flags and kind, the byte 1, the uint16 index and two
    // uint64s of 8 each. With the length field the packet is 25 bytes, and the trailing zeros are
    // the offset and length.
    Buffer download{0x15, 0, 0, 0, 0, 0x0B, 1, 7, 0};
    download.resize(25, 0);

    // Hello has length 14, the flags and kind bytes plus a 12-byte version. The uint64 case has
    // length 10 and the uint16 case 4, the same two bytes plus the value.
    const std::vector<WireCase> cases{
        {"hello", hello, {0x0E, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x98, 0x9F, 0xEA, 0x5F}},
        {"file-list request", fileList, {0x03, 0, 0, 0, 0, 0x0A, 0x01}},
        {"download request", DownloadRequest(7, 0, 0), download},
        {"uint64 1", uint64Value, {0x0A, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"uint16 0x1234", uint16Value, {0x04, 0, 0, 0, 0, 0, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Finished(c.packet), c.bytes) << c.what;
    }
}

TEST(OPacket, ReplyFlagAndKindGoToTheHeader)
{
    // Even an empty body has length 2, counting the flags and kind bytes.
    EXPECT_EQ(Finished(OPacket(true, 11)), (Buffer{2, 0, 0, 0, 1, 11}));
    EXPECT_EQ(Finished(OPacket(false, 255)), (Buffer{2, 0, 0, 0, 0, 255}));
}

TEST(OPacket, FinishWritesTheSizeAtThatMomentAndCopiesShareTheBuffer)
{
    OPacket packet(false, 10);
    OPacket copy = packet;
    // Before the copy appends anything, the length is 2.
    EXPECT_EQ((*packet.Finish())[0], 2);
    copy << std::uint32_t{0xAABBCCDD};
    const auto bytes = packet.Finish();
    EXPECT_EQ(bytes->size(), 10u);
    // The copy's append shows in packet's buffer: the length is 6 after 4 more bytes, and index 9
    // holds 0xAA, the high byte of the little-endian value.
    EXPECT_EQ((*bytes)[0], 6);
    EXPECT_EQ((*bytes)[9], 0xAA);
}

TEST(OPacket, StringsAndLiteralsAreCountedBytes)
{
    OPacket packet(false, 0);
    // The string literal is written without its terminating NUL, the embedded NUL is kept, and the
    // empty string is just a zero count.
    packet << "ab" << std::string("a\0b", 3) << std::string();
    // Length 19 = 2 header bytes + 6 for "ab" + 7 for the three-byte string + 4 for the empty
    // count.
    EXPECT_EQ(Finished(packet),
              (Buffer{19, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0}));
}

TEST(OPacket, EveryTypeRoundTripsThroughIPacket)
{
    const aus::Version version{1, 0xFFFFFFFF, 3};
    const std::vector<std::uint8_t> digest{0, 1, 2, 255};
    OPacket out(true, 11);
    out << true << static_cast<unsigned char>(0xFE) << std::uint16_t{0xBEEF} << std::uint32_t{0xDEADBEEF}
        << std::uint64_t{0x0123456789ABCDEFull} << aus::error_code::FileChanged << std::string("name\\x")
        << version;
    // It is read back below as a std::vector, so AppendBytes writes a 4-byte count before the
    // bytes.
    out.AppendBytes(digest.data(), digest.size());
    out << 'z';
    const auto bytes = out.Finish();

    IPacket in(bytes->data(), bytes->data() + bytes->size());
    bool flag = false;
    unsigned char byte = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    aus::error_code code{};
    std::string text;
    aus::Version readVersion;
    std::vector<std::uint8_t> readDigest;
    char character = 0;
    in >> flag >> byte >> u16 >> u32 >> u64 >> code >> text >> readVersion >> readDigest >> character;

    EXPECT_TRUE(in.IsReply());
    EXPECT_EQ(in.Kind(), 11);
    EXPECT_TRUE(flag);
    EXPECT_EQ(byte, 0xFE);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(u64, 0x0123456789ABCDEFull);
    EXPECT_EQ(code, aus::error_code::FileChanged);
    EXPECT_EQ(text, "name\\x");
    EXPECT_EQ(readVersion, version);
    EXPECT_EQ(readDigest, digest);
    EXPECT_EQ(character, 'z');
    // Remaining 0 shows that every value took exactly the bytes it was written with.
    EXPECT_EQ(in.Remaining(), 0u);
}

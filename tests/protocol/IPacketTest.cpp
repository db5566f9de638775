/*
 * Checks IPacket, which parses a received packet: a header of at least six bytes with the length,
 * reply flag and kind, then a body read in order through operator>> and ReadChunk. Each read
 * advances a cursor. A read that would pass the end throws IO_Error, tagged with the bytes it
 * expected and the bytes left, and leaves the cursor at the end. Copies share the byte buffer but
 * keep their own cursor. ShortfallOf turns the error tags into a ShortRead, so the tables below
 * can compare them.
 */
#include "Network/Protocol/IPacket.hpp"
#include "support/WireBytes.hpp"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using network::protocol::Buffer;
using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::TagBufferBytesAvailable;
using network::protocol::TagBufferBytesExpected;
using network::protocol::TagPacketCorrupted;

namespace {

// A packet of kind 11 with reply flag set and the given body.
IPacket Packet(const Buffer& body, std::uint8_t flags = 1)
{
    // PacketBytes writes the header, so each test only chooses the body and the flags byte.
    const Buffer bytes = testsupport::PacketBytes(flags, testsupport::DownloadKind, body);
    return IPacket(bytes.data(), bytes.data() + bytes.size());
}

struct ShortRead
{
    unsigned expected;
    unsigned available;
};

// Runs the read and returns the shortfall it reported.
ShortRead ShortfallOf(const std::function<void()>& read)
{
    try {
        read();
    } catch (const IO_Error& error) {
        const unsigned* expected = boost::get_error_info<TagBufferBytesExpected>(error);
        const unsigned* available = boost::get_error_info<TagBufferBytesAvailable>(error);
        // An IO_Error lacking either tag is reported as a failure, and zeros are returned.
        if (expected == nullptr || available == nullptr) {
            ADD_FAILURE() << "IO_Error without the byte counts";
            return {};
        }
        return {*expected, *available};
    }
    // Reaching here means the read succeeded, which every caller expects not to happen.
    ADD_FAILURE() << "no IO_Error";
    return {};
}

} // namespace

TEST(IPacket, FewerThanSixBytesIsAnInvalidPacket)
{
    // Sizes 0 through 5 all fall short of the six header bytes.
    for (std::size_t size = 0; size < 6; ++size) {
        const Buffer bytes(size, 0);
        try {
            IPacket packet(bytes.data(), bytes.data() + bytes.size());
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const IO_Error& error) {
            const std::string* text = boost::get_error_info<TagPacketCorrupted>(error);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(*text, "Invalid packet size");
            // The text lives only in the TagPacketCorrupted info; what() stays the plain
            // std::exception text.
            EXPECT_STREQ(error.what(), std::exception().what());
        }
    }
}

TEST(IPacket, ReplyFlagIsBitZeroOnly)
{
    // Only bit 0 decides: 0x02 and 0xFE have other bits set yet are requests, and 0x03 and 0xFF
    // are replies.
    const std::vector<std::pair<std::uint8_t, bool>> cases{{0x00, false}, {0x01, true},  {0x02, false},
                                                           {0x03, true},  {0xFE, false}, {0xFF, true}};
    for (const auto& [flags, reply] : cases) {
        EXPECT_EQ(Packet({}, flags).IsReply(), reply) << int(flags);
    }
}

TEST(IPacket, BoolIsTrueForAnyNonZeroByte)
{
    auto packet = Packet({0, 1, 2, 0xFF});
    bool values[4];
    packet >> values[0] >> values[1] >> values[2] >> values[3];
    EXPECT_FALSE(values[0]);
    EXPECT_TRUE(values[1]);
    EXPECT_TRUE(values[2]);
    EXPECT_TRUE(values[3]);
}

TEST(IPacket, ShortReadsReportExpectedAndAvailable)
{
    struct Case
    {
        const char* what;
        Buffer body;
        std::function<void(IPacket&)> read;
        ShortRead shortfall;
    };
    const std::vector<Case> cases{
        {"bool from empty body",
         {},
         [](IPacket& p) {
             bool v;
             p >> v;
         },
         {1, 0}},
        {"uint8 from empty body",
         {},
         [](IPacket& p) {
             unsigned char v;
             p >> v;
         },
         {1, 0}},
        {"uint16 from 1 byte",
         {1},
         [](IPacket& p) {
             std::uint16_t v;
             p >> v;
         },
         {2, 1}},
        {"uint32 from 3 bytes",
         {1, 2, 3},
         [](IPacket& p) {
             std::uint32_t v;
             p >> v;
         },
         {4, 3}},
        {"uint64 from 7 bytes",
         {1, 2, 3, 4, 5, 6, 7},
         [](IPacket& p) {
             std::uint64_t v;
             p >> v;
         },
         {8, 7}},
        {"error code from empty body",
         {},
         [](IPacket& p) {
             aus::error_code v;
             p >> v;
         },
         {1, 0}},
        {"string count cut",
         {5, 0},
         [](IPacket& p) {
             // The four-byte count needs 4 bytes but the body holds 2, so the shortfall is {4, 2}
             // before any text is read.
             std::string v;
             p >> v;
         },
         {4, 2}},
        // A declared count is checked before anything is allocated; the shortfall is the whole one.
        {"string of 5 with 3 bytes",
         {5, 0, 0, 0, 'a', 'b', 'c'},
         [](IPacket& p) {
             std::string v;
             p >> v;
         },
         {5, 3}},
        {"4 GiB string",
         {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
         [](IPacket& p) {
             // The full 32-bit count is reported as expected, not a value clipped to the bytes
             // that are left.
             std::string v;
             p >> v;
         },
         {0xFFFFFFFFu, 1}},
        {"4 GiB byte sequence",
         {0xFE, 0xFF, 0xFF, 0xFF},
         [](IPacket& p) {
             std::vector<std::uint8_t> v;
             p >> v;
         },
         {0xFFFFFFFEu, 0}},
        {"version from 11 bytes",
         Buffer(11, 1),
         [](IPacket& p) {
             // The version is read as three 4-byte fields. The first two take 8 of the 11 bytes,
             // so the third asks for 4 with 3 left.
             aus::Version v;
             p >> v;
         },
         {4, 3}},
        {"second value after the end",
         {1},
         [](IPacket& p) {
             // The first read takes the only byte, and the second reports {1, 0}, not a total for
             // both reads.
             unsigned char a, b;
             p >> a >> b;
         },
         {1, 0}},
    };
    for (const auto& c : cases) {
        auto packet = Packet(c.body);
        const auto shortfall = ShortfallOf([&] { c.read(packet); });
        EXPECT_EQ(shortfall.expected, c.shortfall.expected) << c.what;
        EXPECT_EQ(shortfall.available, c.shortfall.available) << c.what;
        // Every failed read, including cut strings and sequences, moves the cursor to the end, so
        // any later read fails too.
        EXPECT_EQ(packet.Remaining(), 0u) << c.what << ": the cursor stays at the end";
    }
}

TEST(IPacket, CountedValuesOfZeroLengthConsumeOnlyTheirCount)
{
    // Body: a zero string count, a zero chunk count, then 0x2A. Each empty value takes exactly its
    // 4-byte count, so the last read lands on offset 8.
    auto packet = Packet({0, 0, 0, 0, 0, 0, 0, 0, 0x2A});
    std::string text = "old";
    std::ostringstream stream;
    packet >> text;
    // The old contents are replaced, not appended to.
    EXPECT_EQ(text, "");
    EXPECT_EQ(packet.ReadChunk(stream), 0u);
    EXPECT_EQ(stream.str(), "");
    unsigned char last = 0;
    packet >> last;
    EXPECT_EQ(last, 0x2A);
}

TEST(IPacket, ReadChunkWritesItsBytesAndReturnsTheCount)
{
    // Two chunks back to back, each behind a 4-byte count: 3 bytes "xyz", then the 2 bytes 1 and
    // 2.
    auto packet = Packet({3, 0, 0, 0, 'x', 'y', 'z', 2, 0, 0, 0, 1, 2});
    std::ostringstream stream;
    EXPECT_EQ(packet.ReadChunk(stream), 3u);
    EXPECT_EQ(stream.str(), "xyz");
    // Without a stream, ReadChunk returns the chunk's bytes as a range instead of writing them.
    const auto view = packet.ReadChunk();
    EXPECT_EQ(Buffer(view.begin(), view.end()), (Buffer{1, 2}));
}

TEST(IPacket, ShortChunkWritesWhatWasThereThenThrows)
{
    auto packet = Packet({5, 0, 0, 0, 'a', 'b'});
    std::ostringstream stream;
    // The count asks for 5 bytes but only "ab" follows; the stream still receives those 2 before
    // the throw.
    const auto shortfall = ShortfallOf([&] { packet.ReadChunk(stream); });
    EXPECT_EQ(stream.str(), "ab");
    EXPECT_EQ(shortfall.expected, 5u);
    EXPECT_EQ(shortfall.available, 2u);
}

TEST(IPacket, CopiesShareBytesButNotTheCursor)
{
    auto first = Packet({1, 2});
    unsigned char value = 0;
    first >> value;
    // The copy starts at the first packet's cursor, which is offset 1.
    IPacket second = first;
    second >> value;
    EXPECT_EQ(value, 2);
    // Reading from first still yields 2, so the copy's read did not move first's cursor.
    first >> value;
    EXPECT_EQ(value, 2);
    // The same address shows that the copy holds the same buffer rather than bytes of its own.
    EXPECT_EQ(&first.Bytes(), &second.Bytes());
}

TEST(IPacket, TrailingBytesAreIgnored)
{
    // The bytes 7, 0 are the uint16 7; the three 9s stay unread and cause no error.
    auto packet = Packet({7, 0, 9, 9, 9});
    std::uint16_t value = 0;
    packet >> value;
    EXPECT_EQ(value, 7);
    EXPECT_EQ(packet.Remaining(), 3u);
}

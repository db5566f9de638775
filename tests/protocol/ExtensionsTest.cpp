/*
 * Checks the extension block that can trail a packet body: a magic, then records that are each a
 * two-byte type, a four-byte length and that many bytes, all little-endian. EncodeExtensions and
 * DecodeExtensions are checked byte for byte and against each other. ReadExtensions is checked on
 * an OPacket reply read back through IPacket. Bytes that do not begin with the magic decode as an
 * empty block, while a record cut short throws IO_Error.
 */
#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using network::protocol::Buffer;
using network::protocol::DecodeExtensions;
using network::protocol::EncodeExtensions;
using network::protocol::ExtensionBlock;
using network::protocol::ExtensionType;
using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::OPacket;
using testsupport::Joined;

namespace {

// A type with no name in ExtensionType, used to show that unknown records are carried through
// rather than dropped.
constexpr auto UnknownType = static_cast<ExtensionType>(0x7777);

// The magic alone: a block without records.
Buffer Magic()
{
    return testsupport::ExtensionBlockBytes({});
}

} // namespace

TEST(Extensions, BlockBytesAreMagicThenTypeLengthAndBytes)
{
    ExtensionBlock block;
    block.Add(ExtensionType::ReleaseStatement, {0xAA, 0xBB});
    block.Add(UnknownType, {});
    // The ReleaseStatement record is type bytes 0x01 0x00, length 2, then AA BB; the unknown
    // record has length 0 and no payload bytes.
    const Buffer expected =
        Joined({Magic(), {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x77, 0x77, 0, 0, 0, 0}});
    EXPECT_EQ(EncodeExtensions(block), expected);
    EXPECT_TRUE(EncodeExtensions(ExtensionBlock()).empty()) << "an empty block adds no byte";
}

TEST(Extensions, UnknownTypesAreKeptAsideAndTheFirstKnownRecordCounts)
{
    // The unknown record comes first and two ReleaseStatement records follow. Find must skip the
    // unknown one and return the first match, 0x22, while all three stay in Records and survive a
    // re-encode.
    const Buffer bytes = testsupport::ExtensionBlockBytes({{0x7777, {0x11}},
                                                           {testsupport::ReleaseStatementRecord, {0x22}},
                                                           {testsupport::ReleaseStatementRecord, {0x33}}});
    const ExtensionBlock block = DecodeExtensions(bytes);
    ASSERT_EQ(block.Records().size(), 3u);
    ASSERT_NE(block.Find(ExtensionType::ReleaseStatement), nullptr);
    EXPECT_EQ(*block.Find(ExtensionType::ReleaseStatement), Buffer{0x22});
    EXPECT_EQ(DecodeExtensions(EncodeExtensions(block)).Records().size(), 3u);
}

TEST(Extensions, TrailingBytesWithoutTheMagicAreNoBlock)
{
    // None of these holds the exact magic: empty, a cut magic, a magic with a wrong last byte, and
    // a magic shifted by one leading byte.
    const std::vector<Buffer> cases{
        {},
        {'A', 'U', 'S'},
        {'A', 'U', 'S', 'Y', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 'A', 'U', 'S', 'X'},
    };
    for (const Buffer& rest : cases) {
        EXPECT_TRUE(DecodeExtensions(rest).Empty()) << rest.size() << " bytes";
    }
    EXPECT_TRUE(DecodeExtensions(Magic()).Empty()) << "the magic alone is a block without records";
}

TEST(Extensions, ARecordRunningPastTheEndIsMalformed)
{
    // In order: a cut type, a cut length, a length of 5 with 3 bytes, a length of 0xFFFFFFFF with
    // none, and a complete empty record followed by one stray byte.
    const std::vector<Buffer> cases{
        Joined({Magic(), {0x01}}),
        Joined({Magic(), {0x01, 0x00, 0x05, 0x00, 0x00}}),
        Joined({Magic(), {0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 1, 2, 3}}),
        Joined({Magic(), {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}),
        Joined({Magic(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}}),
    };
    for (const Buffer& rest : cases) {
        EXPECT_THROW(DecodeExtensions(rest), IO_Error) << rest.size() << " bytes";
    }
}

TEST(Extensions, ReplyReadersThatStopAfterTheEntriesSeeTheSameBody)
{
    ExtensionBlock block;
    block.Add(ExtensionType::ReleaseStatement, {1, 2, 3});
    OPacket reply(true, aus::PacketKind::FileList);
    // A file-list body with one entry (count 1, index 0, name "a", size 3); the block is appended
    // after it.
    reply << std::uint32_t{1} << std::uint16_t{0} << std::string("a") << std::uint64_t{3};
    reply << block;
    const auto bytes = reply.Finish();

    IPacket packet(bytes->data(), bytes->data() + bytes->size());
    std::uint32_t count = 0;
    std::uint16_t index = 9;
    std::string name;
    std::uint64_t size = 0;
    packet >> count >> index >> name >> size;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(size, 3u);
    const ExtensionBlock read = network::protocol::ReadExtensions(packet);
    ASSERT_NE(read.Find(ExtensionType::ReleaseStatement), nullptr);
    EXPECT_EQ(*read.Find(ExtensionType::ReleaseStatement), (Buffer{1, 2, 3}));
    // ReadExtensions takes the rest of the body, so nothing is left once it returns.
    EXPECT_EQ(packet.Remaining(), 0u);
}

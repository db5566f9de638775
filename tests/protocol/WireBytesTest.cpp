/*
 * Pins the test toolbox's packet builders and its ReadLittleEndian helper to bytes written out by
 * hand. Each case pairs a builder's output with the complete expected packet, and the second test
 * covers reads at the edge of a buffer.
 */
#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <vector>

using testsupport::Bytes;

// The toolbox's packets against bytes written out in full, so that a fault in
// the toolbox cannot hide one in the code it checks.
TEST(WireBytes, PacketsAreTheBytesWrittenOutInFull)
{
    // The same 25-byte download request as in the OPacket test, so the toolbox and OPacket agree
    // on it.
    Bytes wholeFile{0x15, 0, 0, 0, 0, 0x0B, 1, 7, 0};
    wholeFile.resize(25, 0);
    Bytes digests{0x35, 0, 0, 0, 0x00, 12, 1, 0x02, 0x01, 32, 0, 0, 0};
    digests.insert(digests.end(), 32, 0xEE);
    digests.insert(digests.end(), {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x04, 0, 0});
    testsupport::WireBlockDigest block{0x04030201u, {}};
    block.strong.fill(0xCC);
    Bytes digestReply{0x23, 0, 0, 0, 1, 12, 1, 0x00, 0x10, 0, 0, 7, 0, 0,
                      0,    0, 0, 0, 0, 1,  0, 0,    0,    1, 2, 3, 4};
    digestReply.insert(digestReply.end(), 12, 0xCC);

    struct Case
    {
        const char* what;
        Bytes written;
        Bytes expected;
    };
    // The chunk-prefix case announces 0x10000 data bytes that are not yet written. Its length
    // field is 0x10007: the 7 bytes present (flags, kind, ok byte and count) plus the promised
    // data.
    const std::vector<Case> cases{
        {"hello",
         testsupport::HelloPacket(),
         {0x0E, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x98, 0x9F, 0xEA, 0x5F}},
        {"file-list request", testsupport::FileListRequestPacket(), {0x03, 0, 0, 0, 0, 0x0A, 0x01}},
        {"whole file 7", testsupport::DownloadRequestPacket(7, 0, 0), wholeFile},
        {"block digests",
         testsupport::BlockDigestsRequestPacket(0x0102, Bytes(32, 0xEE), 0x1122334455667788ull, 1024),
         digests},
        {"file list",
         testsupport::FileListReply({{0x0201, "a\\b", 0x0102030405060708ull, {0xD1, 0xD2}, false}},
                                    testsupport::ExtensionBlockBytes({{2, {0xEE}}})),
         {0x29, 0, 0, 0, 1, 10, 1, 0, 0,    0,    0x01, 0x02, 3,   0,   0,   0, 'a', '\\', 'b', 8, 7, 6,   5,
          4,    3, 2, 1, 2, 0,  0, 0, 0xD1, 0xD2, 0,    'A',  'U', 'S', 'X', 2, 0,   1,    0,   0, 0, 0xEE}},
        {"chunk",
         testsupport::DataReply({'x', 'y', 'z'}),
         {0x0A, 0, 0, 0, 1, 11, 1, 3, 0, 0, 0, 'x', 'y', 'z'}},
        {"chunk prefix", testsupport::DataReplyPrefix(0x10000), {0x07, 0, 1, 0, 1, 11, 1, 0, 0, 1, 0}},
        {"refusal", testsupport::RefusalReply(5), {0x04, 0, 0, 0, 1, 11, 0, 5}},
        {"block-digest reply", testsupport::BlockDigestsReply(4096, 7, {block}), digestReply},
        {"offer", testsupport::BlockDigestOfferBytes(4096, 1024), {0, 0x10, 0, 0, 0, 0x04, 0, 0}},
    };
    for (const auto& c : cases) {
        // The case name shows which builder differs.
        EXPECT_EQ(c.written, c.expected) << c.what;
    }
}

TEST(WireBytes, ReadsLittleEndianValuesAndRefusesPastTheEnd)
{
    const Bytes bytes{0x78, 0x56, 0x34, 0x12, 0xFF};
    // Offset 3 with width 2 reads 0x12 then 0xFF, giving 0xFF12.
    EXPECT_EQ(testsupport::ReadLittleEndian(bytes, 0, 4), 0x12345678u);
    EXPECT_EQ(testsupport::ReadLittleEndian(bytes, 3, 2), 0xFF12u);
    // Offset 4 plus width 2 needs six bytes of the five, so it throws instead of reading past the
    // end.
    EXPECT_THROW(testsupport::ReadLittleEndian(bytes, 4, 2), std::out_of_range);
}

/*
 * Compares built requests with fixed wire bytes: a 4-byte length low byte first, a flags byte, a
 * kind byte, then the body.
 */
#include "Network/Common/Requests.hpp"

#include <gtest/gtest.h>

#include <vector>

using network::protocol::Buffer;
using network::protocol::OPacket;

TEST(Requests, AreTheExactBytesTheServerExpects)
{
    // The length 0x15 (21) covers flags, kind 0x0B and a 19-byte body. The body is 1, index 7 in 2
    // bytes, then an offset and a length of 8 bytes each, both 0.
    Buffer wholeFile{0x15, 0, 0, 0, 0, 0x0B, 1, 7, 0};
    wholeFile.resize(25, 0);
    // Offset 4194304 is 0x400000 and length 2097152 is 0x200000.
    const Buffer part{0x15, 0, 0, 0, 0, 0x0B, 1,    0x34, 0x12, 0, 0, 0x40, 0,
                      0,    0, 0, 0, 0, 0,    0x20, 0,    0,    0, 0, 0};
    struct Case
    {
        const char* what;
        OPacket packet;
        Buffer bytes;
    };
    const std::vector<Case> cases{
        {"file list", network::common::MakeFileListRequest(), {0x03, 0, 0, 0, 0, 0x0A, 0x01}},
        {"whole file 7", network::common::MakeDownloadRequest(7, 0, 0), wholeFile},
        {"third 2 MiB part of file 0x1234",
         network::common::MakeDownloadRequest(0x1234, 2 * 2097152, 2097152), part},
    };
    for (auto c : cases) {
        EXPECT_EQ(*c.packet.Finish(), c.bytes) << c.what;
    }
}

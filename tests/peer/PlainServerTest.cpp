// The plain server itself, spoken to by hand: what the launcher tests rely on
// it to send, and to notice.
#include "support/PlainServer.hpp"
#include "server/RawConnection.hpp"
#include "support/LyingServer.hpp"
#include "support/Patterns.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace peer {
namespace {

using namespace std::chrono_literals;
using servertest::RawConnection;
using testsupport::Bytes;
using testsupport::PlainServer;

// The download cases below depend on this being 100000 bytes long: offset 100000 is exactly the
// end, and 100001 is one byte past it.
const std::string Small = testsupport::PatternText(100000, 1);

// The order sets the indices the requests use: 0 is data\small.bin, 1 is options.cfg, 2 is
// gone.bin (refused as withdrawn in the download cases), and 3 is the empty file. Every server
// gets a fresh copy.
std::vector<PlainServer::File> Deployment()
{
    return {{"data\\small.bin", Small},
            {"options.cfg", "volume=1\n", false},
            {"gone.bin", "withdrawn", true, true},
            {"empty.dat", ""}};
}

// What one download's series of replies carried.
struct Series
{
    // All chunk payloads of the series, joined in the order they arrived.
    std::string data;
    // Set only when the series ended in a refusal (byte 6 zero); it holds the code from byte 7.
    std::optional<std::uint8_t> refusal;
};

// Reads replies until the empty chunk or a refusal; every one must be a download reply.
Series ReadSeries(RawConnection& connection)
{
    // Layout checked here: byte 4 holds the flags, byte 5 the kind, and byte 6 is zero for a
    // refusal; otherwise bytes 7 to 10 give a little-endian count followed by that many data
    // bytes. For example, a 20000-byte chunk arrives as a 20011-byte packet. A series whose
    // replies stop coming ends the test through the exception ReadPacket throws on timeout.
    Series series;
    for (;;) {
        const Bytes packet = connection.ReadPacket(5s);
        EXPECT_EQ(packet[4], testsupport::ReplyFlags);
        EXPECT_EQ(packet[5], testsupport::DownloadKind);
        if (packet.at(6) == 0) {
            series.refusal = packet.at(7);
            return series;
        }
        // The packet must be exactly header plus payload, so a chunk carrying stray bytes fails
        // the size check rather than being appended.
        const auto count = testsupport::ReadLittleEndian(packet, 7, 4);
        EXPECT_EQ(packet.size(), 11 + count);
        if (count == 0) {
            return series;
        }
        series.data.append(packet.begin() + 11, packet.end());
    }
}

TEST(PlainServer, ListsEveryFileWithNothingAfterTheLastEntry)
{
    // Both modes must list the same entries and differ only in the flags byte.
    for (const auto mode : {PlainServer::Mode::Honest, PlainServer::Mode::ListWithoutReplyFlag}) {
        PlainServer server(Deployment(), {.mode = mode});
        RawConnection connection(server.Port());
        connection.Send(
            testsupport::Joined({testsupport::HelloPacket(), testsupport::FileListRequestPacket()}));

        // gone.bin is still listed even though downloads of it are refused.
        const std::vector<testsupport::ListedFile> listed{
            testsupport::ListingOf(0, "data\\small.bin", Small),
            testsupport::ListingOf(1, "options.cfg", "volume=1\n", false),
            testsupport::ListingOf(2, "gone.bin", "withdrawn"), testsupport::ListingOf(3, "empty.dat", "")};
        // ListWithoutReplyFlag sends the listing with the request flags where the reply flags
        // belong.
        const std::uint8_t flags =
            mode == PlainServer::Mode::Honest ? testsupport::ReplyFlags : testsupport::RequestFlags;
        // The whole packet is compared, so any byte after the last entry fails the test.
        EXPECT_EQ(connection.ReadPacket(), testsupport::FileListReply(listed, {}, flags));
    }
}

// A length of 0 means up to the end of the file, as the cases below show.
struct DownloadCase
{
    const char* what;
    PlainServer::Mode mode;
    std::uint16_t index;
    std::uint64_t offset;
    std::uint64_t length;
    Series expected;
};

TEST(PlainServer, AnswersEachDownloadWithTheRangeOrARefusal)
{
    // Traced: offset 99000 with length 5000 is cut to the 1000 bytes left; offset 100000 yields an
    // empty, unrefused series; offset 100001 is refused with 2; index 4 (no such file) and index 2
    // (withdrawn) are refused with 1; OverSend returns the 99000 bytes from 1000 to the end
    // despite a length of 10.
    const DownloadCase cases[] = {
        {"whole file", PlainServer::Mode::Honest, 0, 0, 0, {Small}},
        {"a range", PlainServer::Mode::Honest, 0, 70000, 20000, {Small.substr(70000, 20000)}},
        {"from an offset to the end", PlainServer::Mode::Honest, 0, 99990, 0, {Small.substr(99990)}},
        {"a range past the end is cut", PlainServer::Mode::Honest, 0, 99000, 5000, {Small.substr(99000)}},
        {"at the end", PlainServer::Mode::Honest, 0, 100000, 10, {""}},
        {"an empty file", PlainServer::Mode::Honest, 3, 0, 0, {""}},
        {"past the end", PlainServer::Mode::Honest, 0, 100001, 0, {"", 2}},
        {"unknown index", PlainServer::Mode::Honest, 4, 0, 0, {"", 1}},
        {"withdrawn file", PlainServer::Mode::Honest, 2, 0, 0, {"", 1}},
        {"over-send ignores the length", PlainServer::Mode::OverSend, 0, 1000, 10, {Small.substr(1000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own server, so a mode or a count never carries over to the next case.
        PlainServer server(Deployment(), {.mode = c.mode});
        RawConnection connection(server.Port());
        // The hello and the request travel in one write, so the server must split them itself.
        connection.Send(testsupport::Joined(
            {testsupport::HelloPacket(), testsupport::DownloadRequestPacket(c.index, c.offset, c.length)}));
        const Series series = ReadSeries(connection);
        EXPECT_EQ(series.data, c.expected.data);
        EXPECT_EQ(series.refusal, c.expected.refusal);
    }
}

TEST(PlainServer, CountsRequestsSentAheadOfTheirReplyPerConnection)
{
    PlainServer server(Deployment());
    {
        // The patient connection waits for each whole series before it sends the next request, so
        // no request is ever waiting ahead of a reply.
        RawConnection patient(server.Port());
        patient.SendHello();
        for (int i = 0; i < 3; ++i) {
            patient.Send(testsupport::DownloadRequestPacket(0, 0, 0));
            EXPECT_EQ(ReadSeries(patient).data, Small);
        }
        // Three requests in one write: the first two replies find the next request waiting.
        RawConnection eager(server.Port());
        eager.Send(testsupport::Joined({testsupport::HelloPacket(), testsupport::FileListRequestPacket(),
                                        testsupport::DownloadRequestPacket(0, 0, 0),
                                        testsupport::DownloadRequestPacket(3, 0, 0)}));
        // The file-list reply is read and dropped; only the two series after it are checked.
        eager.ReadPacket();
        EXPECT_EQ(ReadSeries(eager).data, Small);
        EXPECT_EQ(ReadSeries(eager).data, "");
    }
    // The braces have closed both connections; waiting for idle lets the server finish its counts
    // before they are read.
    ASSERT_TRUE(server.WaitUntilIdle(5s));
    const auto connections = server.Connections();
    // Connections are reported in the order they were opened: index 0 is the patient one and index
    // 1 the eager one.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].downloadRequests, 3u);
    EXPECT_EQ(connections[0].requestsAhead, 0u);
    EXPECT_EQ(connections[1].fileListRequests, 1u);
    EXPECT_EQ(connections[1].downloadRequests, 2u);
    EXPECT_EQ(connections[1].requestsAhead, 2u);
    // Summed over connections: 3 from the patient one plus 2 from the eager one.
    EXPECT_EQ(server.DownloadRequests(), 5u);
    // Three whole files on the patient connection plus one on the eager connection, with nothing
    // for the empty file: 4 × 100000 bytes.
    EXPECT_EQ(server.DataBytesSent(), 4 * Small.size());
    EXPECT_TRUE(server.Failures().empty());
}

TEST(PlainServer, EndsAConnectionAtThePacketItDoesNotKnow)
{
    struct UnknownCase
    {
        const char* what;
        Bytes packets;
    };
    // Each case departs from a valid exchange in just the one way its text names, and that packet
    // is where the server must stop.
    const UnknownCase cases[] = {
        {"a new kind", testsupport::Joined({testsupport::HelloPacket(),
                                            testsupport::BlockDigestsRequestPacket(0, Bytes(32), 0, 1)})},
        {"no hello first", testsupport::FileListRequestPacket()},
        {"a second hello", testsupport::Joined({testsupport::HelloPacket(), testsupport::HelloPacket()})},
        {"a file-list request with more bytes",
         testsupport::Joined({testsupport::HelloPacket(), testsupport::PacketBytes(0, 10, {1, 0})})},
        {"a request with the reply flag",
         testsupport::Joined({testsupport::HelloPacket(), testsupport::PacketBytes(1, 10, {1})})},
        {"another naming byte",
         testsupport::Joined(
             {testsupport::HelloPacket(),
              testsupport::PacketBytes(0, 11, testsupport::DownloadRequestBody(2, 0, 0, 0))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlainServer server(Deployment());
        RawConnection connection(server.Port());
        connection.Send(c.packets);
        // The server, not the test, closes the connection.
        EXPECT_TRUE(connection.WaitClosed(5s));
        ASSERT_TRUE(server.WaitUntilIdle(5s));
        ASSERT_EQ(server.Connections().size(), 1u);
        // Exactly one unknown packet is recorded, so the server stopped reading at the first one,
        // and this is not counted as a failure.
        EXPECT_EQ(server.Connections()[0].unknown.size(), 1u);
        EXPECT_TRUE(server.Failures().empty());
    }
}

TEST(PlainServer, KeepsSilentOrTakesTheTimeItIsGiven)
{
    PlainServer silent(Deployment(), {.mode = PlainServer::Mode::Silent});
    RawConnection waiting(silent.Port());
    waiting.Send(testsupport::Joined({testsupport::HelloPacket(), testsupport::FileListRequestPacket()}));
    // A silent server makes ReadPacket time out and throw.
    EXPECT_THROW(waiting.ReadPacket(1s), std::runtime_error);

    // Half a second of silence before the list, then 100 kB at 50 kB/s.
    PlainServer slow(Deployment(), {.listDelay = 500ms, .bytesPerSecond = 50000});
    RawConnection patient(slow.Port());
    auto start = std::chrono::steady_clock::now();
    patient.Send(testsupport::Joined({testsupport::HelloPacket(), testsupport::FileListRequestPacket()}));
    patient.ReadPacket(10s);
    const auto silence = std::chrono::steady_clock::now() - start;
    // The list is small, so nearly all the wait is the configured delay; the 1000 ms ceiling
    // catches a delay that was doubled or applied twice.
    EXPECT_GE(silence, 500ms);
    EXPECT_LT(silence, 1000ms);
    start = std::chrono::steady_clock::now();
    patient.Send(testsupport::DownloadRequestPacket(0, 0, 0));
    EXPECT_EQ(ReadSeries(patient).data, Small);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound of 1900 ms leaves 100 ms of slack below the 2 s the rate implies; the upper
    // bound allows for a slow machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    // The silent server still counted the request it never answered.
    EXPECT_EQ(silent.Connections().at(0).fileListRequests, 1u);
}

} // namespace
} // namespace peer

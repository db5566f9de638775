/*
 * Runs single download jobs against a local range server and checks what they send, write and
 * throw. RunJob gives each job its own Client and records the byte count reported for every chunk;
 * a trailing 0 is the empty chunk that ends a reply. Whole-file jobs are DownloadFile and ranges
 * are DownloadFilePart, both over a shared File holding the target path and size.
 */
#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadFile.hpp"
#include "Network/Common/DownloadFilePart.hpp"
#include "aus/UpdateError.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/RangeServer.hpp"
#include "support/WireBytes.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using network::common::Client;
using network::common::DownloadFile;
using network::common::DownloadFilePart;
using network::common::File;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::RangePlan;
using testsupport::RangeReply;
using testsupport::RangeRequest;
using testsupport::RangeServer;
using testsupport::ReadBytes;
using testsupport::TempFolder;

// Runs one job over its own connection and collects the chunk counts.
std::vector<std::uint64_t> RunJob(network::common::DownloadTask& job, const RangeServer& server)
{
    Client client("127.0.0.1", server.PortText());
    std::vector<std::uint64_t> chunks;
    job.Run(client, [&chunks](std::uint64_t count) { chunks.push_back(count); });
    return chunks;
}

// A plan that answers every request with the same reply.
RangePlan Always(RangeReply reply)
{
    return [reply](const RangeRequest&) { return reply; };
}

TEST(DownloadJob, RequestsGoOnTheWireByteForByte)
{
    struct Case
    {
        const char* name;
        bool part;
        std::uint16_t index;
        std::uint64_t offset;
        std::uint64_t length;
        Bytes body;
    };
    // The body is 0x01, the 2-byte index low byte first, then an 8-byte offset and an 8-byte
    // length. The whole file sends 0 for both; the part sends 2097152 (0x200000) for both.
    const Case cases[] = {
        {"whole file", false, 7, 0, 0, {0x01, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"second part",
         true,
         0x0102,
         2097152,
         2097152,
         {0x01, 0x02, 0x01, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The served file is offset + 10 bytes, so the requested offset lies inside it.
        RangeServer server({{c.index, PatternBytes(c.offset + 10, 1)}});
        TempFolder directory;
        auto file = std::make_shared<File>(c.index, directory / "target", c.offset + 10);
        std::unique_ptr<DownloadFile> job = c.part
                                                ? std::make_unique<DownloadFilePart>(file, c.offset, c.length)
                                                : std::make_unique<DownloadFile>(file, c.offset, c.length);
        RunJob(*job, server);

        // The request must be that body wrapped with the request flags and download kind, and be
        // the only one on the connection.
        const Bytes expected =
            testsupport::PacketBytes(testsupport::RequestFlags, testsupport::DownloadKind, c.body);
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].raw, expected);
    }
}

TEST(DownloadJob, WholeFileStreamsEveryChunkAndReportsTheEmptyOne)
{
    const Bytes data = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    // With 3-byte chunks the 7 bytes arrive as 3, 3 and 1, and the empty chunk after them is
    // reported as 0. The target's sub/dir folders are not made by the test.
    RangeServer server({{3, data}}, 3);
    TempFolder directory;
    auto file = std::make_shared<File>(3, directory / "sub/dir/target.upd", data.size());
    DownloadFile job(file);

    EXPECT_THAT(RunJob(job, server), ElementsAre(3, 3, 1, 0));
    EXPECT_EQ(ReadBytes(file->Path()), data);
}

TEST(DownloadJob, RefusalCarriesTheServersCodeAndCreatesNothing)
{
    RangeReply refuse;
    // Every request is refused with code 5. The error must carry that code and where it was
    // thrown, and no target file may be left.
    refuse.failCode = 5;
    RangeServer server({{3, PatternBytes(100, 2)}}, 32768, Always(refuse));
    TempFolder directory;
    auto file = std::make_shared<File>(3, directory / "target.upd", 100);
    DownloadFile job(file);

    try {
        RunJob(job, server);
        FAIL() << "no error";
    } catch (const aus::UpdateError& error) {
        const auto* code = boost::get_error_info<aus::TagErrorCode>(error);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(static_cast<int>(*code), 5);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(error), nullptr);
    }
    EXPECT_FALSE(boost::filesystem::exists(file->Path()));
}

TEST(DownloadJob, ReplyOfTheWrongKindOrWithoutReplyFlagIsUnexpected)
{
    struct Case
    {
        const char* name;
        std::uint8_t flags;
        std::uint8_t kind;
        bool accepted;
    };
    // Kind 10 is refused even with flags 0x01, flags 0 is refused with kind 11, and flags 0x03
    // count as a reply.
    const Case cases[] = {
        {"file-list reply", 0x01, 10, false},
        {"flags byte 0", 0x00, 11, false},
        {"flags byte 0x03 is a reply", 0x03, 11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeReply reply;
        reply.flags = c.flags;
        reply.kind = c.kind;
        RangeServer server({{1, PatternBytes(10, 3)}}, 32768, Always(reply));
        TempFolder directory;
        DownloadFile job(std::make_shared<File>(1, directory / "target", 10));
        if (c.accepted) {
            EXPECT_NO_THROW(RunJob(job, server));
            continue;
        }
        try {
            RunJob(job, server);
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Unexpected packet");
            EXPECT_NE(boost::get_error_info<boost::throw_function>(error), nullptr);
        }
    }
}

TEST(DownloadJob, PartWritesItsRangeAtItsOffset)
{
    const Bytes data = PatternBytes(5000, 4);
    // Bytes 3000 to 4999 in 700-byte chunks give 700, 700 and 600, then the empty chunk. Only that
    // range of the target is compared.
    RangeServer server({{2, data}}, 700);
    TempFolder directory;
    auto file = std::make_shared<File>(2, directory / "target", data.size());
    DownloadFilePart job(file, 3000, 2000);

    EXPECT_THAT(RunJob(job, server), ElementsAre(700, 700, 600, 0));
    const Bytes written = ReadBytes(file->Path());
    ASSERT_EQ(written.size(), 5000u);
    EXPECT_TRUE(std::equal(data.begin() + 3000, data.end(), written.begin() + 3000));
}

// A part takes exactly its range. A server that sends past it has every byte
// asked for taken and the rest of its reply left unread, so the connection is
// out of step; a reply that declares far more than the range still has room
// for is refused from its length field alone.
TEST(DownloadJob, PartTakesExactlyItsRange)
{
    using network::common::ConnectionState;
    // InStep: the reply ends where the range does. OutOfStep: extra bytes were sent and left
    // unread. Refused: the length field alone claims more than the range.
    enum class Ends
    {
        InStep,
        OutOfStep,
        Refused,
    };
    struct Case
    {
        const char* name;
        std::uint64_t range;
        std::uint64_t extraBytes;
        std::size_t chunkSize;
        Ends ends;
    };
    // In the 64 MiB case the whole reply is one chunk, so its length field declares far more than
    // the 2000 bytes asked for.
    const Case cases[] = {
        {"exactly the range", 2500, 0, 1000, Ends::InStep},
        {"chunk across the end", 2500, 500, 1000, Ends::OutOfStep},
        {"one byte past the end, in a chunk of its own", 2000, 1, 1000, Ends::OutOfStep},
        {"a flood", 2000, 256u * 1024u * 1024u, 1000, Ends::OutOfStep},
        {"a 64 MiB reply", 2000, 64u * 1024u * 1024u, 64u * 1024u * 1024u, Ends::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeReply reply;
        reply.extraBytes = c.extraBytes;
        RangeServer server({{2, PatternBytes(c.range, 5)}}, c.chunkSize, Always(reply));
        TempFolder directory;
        auto file = std::make_shared<File>(2, directory / "target", c.range);
        DownloadFilePart job(file, 0, c.range);
        Client client("127.0.0.1", server.PortText());
        std::uint64_t total = 0;
        try {
            // Send and Receive are called apart from Run so the returned ConnectionState can be
            // checked.
            job.Send(client);
            const auto state = job.Receive(client, [&total](std::uint64_t count) { total += count; });
            EXPECT_EQ(state, c.ends == Ends::InStep ? ConnectionState::InStep : ConnectionState::OutOfStep);
            EXPECT_NE(c.ends, Ends::Refused);
            EXPECT_EQ(total, c.range);
            EXPECT_EQ(ReadBytes(file->Path()), PatternBytes(c.range, 5));
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(c.ends, Ends::Refused) << error.what();
            // The refusal names the target, the offset and the bytes asked for, and comes before
            // the target is created.
            EXPECT_THAT(error.what(), HasSubstr("download " + file->Path() + " at offset 0"));
            EXPECT_THAT(error.what(),
                        HasSubstr("more than the " + std::to_string(c.range) + " bytes asked for"));
            EXPECT_FALSE(boost::filesystem::exists(file->Path()));
        }
    }
}

} // namespace

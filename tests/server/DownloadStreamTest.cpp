#include "DownloadStream.hpp"
#include "Snapshot.hpp"

#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

namespace servertest {
namespace {

using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::TempFolder;
using testsupport::WriteFile;

using aus::server::DownloadStream;
using aus::server::StreamState;

// Sends what the stream has pending the way the server does, straight from
// the file, and returns those bytes.
Bytes TakePending(DownloadStream& stream)
{
    Bytes taken(stream.Pending());
    EXPECT_EQ(::pread(stream.File(), taken.data(), taken.size(), static_cast<off_t>(stream.Position())),
              static_cast<ssize_t>(taken.size()));
    stream.Sent(stream.Pending());
    return taken;
}

// Changes that land while a range is being streamed end the series with a
// refusal instead of passing off other bytes as the listed file: a chunk sent
// from the file is checked before its header, the short last one when it is read.
TEST(DownloadStreamTest, FileTruncatedMidRangeEndsWithFileChanged)
{
    struct Case
    {
        const char* what;
        std::size_t size;
        std::size_t chunksBefore;
        std::size_t cutTo;
    };
    const Case cases[] = {
        {"before a chunk sent from the file", 300000, 4, 4500},
        {"before the last chunk, which is copied", 3000, 2, 2500},
    };
    constexpr std::uint32_t ChunkSize = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const Bytes content = PatternBytes(c.size, 5);
        WriteFile(temp.Path() / "data.bin", content);
        const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
        const auto* entry = snapshot->Entries().data();
        ASSERT_EQ(entry->name, "data.bin");

        auto opened = DownloadStream::Open(snapshot, {entry->index, 0, 0});
        ASSERT_TRUE(std::holds_alternative<DownloadStream>(opened));
        auto& stream = std::get<DownloadStream>(opened);
        std::vector<std::uint8_t> buffer(DownloadStream::BufferCapacity());
        for (std::size_t chunk = 0; chunk < c.chunksBefore; ++chunk) {
            // Each packet: length, reply flag, kind 11, ok, count, then the data from the file.
            ASSERT_EQ(stream.NextPackets(buffer, ChunkSize), 11u);
            EXPECT_EQ(stream.State(), StreamState::More);
            const Bytes header = testsupport::DataReplyPrefix(ChunkSize);
            EXPECT_TRUE(std::equal(header.begin(), header.end(), buffer.begin()));
            const auto from = content.begin() + static_cast<std::ptrdiff_t>(chunk * ChunkSize);
            EXPECT_EQ(TakePending(stream), Bytes(from, from + ChunkSize));
        }

        boost::filesystem::resize_file(temp.Path() / "data.bin", c.cutTo);
        EXPECT_EQ(stream.NextPackets(buffer, ChunkSize), 8u);
        EXPECT_EQ(stream.State(), StreamState::Failed);
        EXPECT_EQ(stream.Failure(), aus::error_code::FileChanged);
        const Bytes refusal = testsupport::RefusalReply(4);
        EXPECT_TRUE(std::equal(refusal.begin(), refusal.end(), buffer.begin()));
    }
}

TEST(DownloadStreamTest, LastPacketCarriesTheEmptyChunk)
{
    TempFolder temp;
    WriteFile(temp.Path() / "five", Bytes{1, 2, 3, 4, 5});
    const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
    auto opened = DownloadStream::Open(snapshot, {snapshot->Entries().front().index, 1, 3});
    auto& stream = std::get<DownloadStream>(opened);
    std::vector<std::uint8_t> buffer(DownloadStream::BufferCapacity());
    ASSERT_EQ(stream.NextPackets(buffer, 2), 11u);
    EXPECT_EQ(TakePending(stream), (Bytes{2, 3}));
    ASSERT_EQ(stream.NextPackets(buffer, 2), (11 + 1) + 11);
    EXPECT_EQ(stream.State(), StreamState::Finished);
    EXPECT_EQ(stream.Pending(), 0u);
    EXPECT_EQ(buffer[11], 4);
    const Bytes end = testsupport::DataReplyPrefix(0);
    EXPECT_TRUE(std::equal(end.begin(), end.end(), buffer.begin() + 12));
}

} // namespace
} // namespace servertest

#include "DownloadStream.hpp"
#include "Snapshot.hpp"

#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace servertest {
namespace {

using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::TempFolder;
using testsupport::WriteFile;

using aus::server::DownloadStream;
using aus::server::StreamState;

// Changes that land while a range is being streamed end the series with a
// refusal instead of passing off other bytes as the listed file.
TEST(DownloadStreamTest, FileTruncatedMidRangeEndsWithFileChanged)
{
    TempFolder temp;
    const Bytes content = PatternBytes(300000, 5);
    WriteFile(temp.Path() / "data.bin", content);
    const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
    const auto* entry = snapshot->Entries().data();
    ASSERT_EQ(entry->name, "data.bin");

    auto opened = DownloadStream::Open(snapshot, {entry->index, 0, 0});
    ASSERT_TRUE(std::holds_alternative<DownloadStream>(opened));
    auto& stream = std::get<DownloadStream>(opened);
    constexpr std::uint32_t ChunkSize = 1000;
    std::vector<std::uint8_t> batch(DownloadStream::BatchCapacity(ChunkSize, 4));

    const std::size_t used = stream.Fill(batch, ChunkSize, 4);
    EXPECT_EQ(used, 4u * (11 + ChunkSize));
    EXPECT_EQ(stream.State(), StreamState::More);
    // The first packet: length, reply flag, kind 11, ok, count, then the data.
    const Bytes header = testsupport::DataReplyPrefix(ChunkSize);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), batch.begin()));
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + ChunkSize, batch.begin() + 11));

    boost::filesystem::resize_file(temp.Path() / "data.bin", 4500);
    EXPECT_EQ(stream.Fill(batch, ChunkSize, 4), 8u);
    EXPECT_EQ(stream.State(), StreamState::Failed);
    EXPECT_EQ(stream.Failure(), aus::error_code::FileChanged);
    const Bytes refusal = testsupport::RefusalReply(4);
    EXPECT_TRUE(std::equal(refusal.begin(), refusal.end(), batch.begin()));
}

TEST(DownloadStreamTest, LastBatchCarriesTheEmptyChunk)
{
    TempFolder temp;
    WriteFile(temp.Path() / "five", Bytes{1, 2, 3, 4, 5});
    const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
    auto opened = DownloadStream::Open(snapshot, {snapshot->Entries().front().index, 1, 3});
    auto& stream = std::get<DownloadStream>(opened);
    std::vector<std::uint8_t> batch(DownloadStream::BatchCapacity(2, 8));
    ASSERT_EQ(stream.Fill(batch, 2, 8), (11 + 2) + (11 + 1) + 11);
    EXPECT_EQ(stream.State(), StreamState::Finished);
    EXPECT_EQ(batch[11], 2);
    EXPECT_EQ(batch[12], 3);
    EXPECT_EQ(batch[13 + 11], 4);
    const Bytes end = testsupport::DataReplyPrefix(0);
    EXPECT_TRUE(std::equal(end.begin(), end.end(), batch.begin() + 13 + 12));
}

} // namespace
} // namespace servertest

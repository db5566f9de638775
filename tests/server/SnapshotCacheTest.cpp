#include "Snapshot.hpp"

#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "update/CacheFormat.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace servertest {
namespace {

using testsupport::PatternBytes;
using testsupport::TempFolder;

// A release copied over the one before within the same second keeps sizes
// and write times; the digest cache written in that second must not make the
// next snapshot list the old digests.
TEST(SnapshotCache, AFileRewrittenInTheSecondTheCacheWasWrittenIsHashedAgain)
{
    TempFolder temp;
    constexpr std::time_t second = 1700000000;
    temp.Write("a.bin", PatternBytes(5000, 1));
    temp.SetWriteTime("a.bin", second);
    const auto first = aus::server::Snapshot::Take(temp.Text());
    EXPECT_EQ(first->FilesHashed(), 1u);
    temp.SetWriteTime(CacheFileName, second);

    temp.Write("a.bin", PatternBytes(5000, 2));
    temp.SetWriteTime("a.bin", second);
    const auto rewritten = aus::server::Snapshot::Take(temp.Text());
    EXPECT_EQ(rewritten->FilesHashed(), 1u);
    ASSERT_EQ(rewritten->Entries().size(), 1u);
    EXPECT_NE(rewritten->Entries()[0].digest, first->Entries()[0].digest);

    // The cache was written again now, long after the file's time: trusted.
    const auto third = aus::server::Snapshot::Take(temp.Text());
    EXPECT_EQ(third->FilesHashed(), 0u);
    EXPECT_EQ(third->Entries()[0].digest, rewritten->Entries()[0].digest);
}

} // namespace
} // namespace servertest

/*
 * Tests the block-digest cache that Snapshot::Take builds over a temporary folder and reads back
 * on later snapshots. ExpectDigestsOf walks every block of a listed file through
 * AnswerBlockDigests and ReadBlockDigestReply, then compares each digest with WeakChecksum and
 * StrongChecksum of the real bytes, so each test checks what is served and not only the stored
 * file. BlockFilesHashed counts the files a snapshot hashed anew, which tells reuse of the cache
 * from rehashing. The last test calls the index encoder and decoders directly, with counts and
 * sizes that the file cannot hold.
 */
#include "BlockCacheIndex.hpp"
#include "BlockDigestReply.hpp"
#include "Snapshot.hpp"

#include "Network/Protocol/IPacket.hpp"
#include "base/BlockChecksum.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "update/RootFiles.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>

namespace servertest {
namespace {

using aus::server::ServedBlockDigests;
using aus::server::Snapshot;
using network::protocol::BlockDigestReply;
using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::TempFolder;

// Returns the entry whose name matches exactly; callers pass only listed names, and a file in a
// subfolder is named with a backslash, as in sub\mid.bin.
const FileEntry& Named(const Snapshot& snapshot, const std::string& name)
{
    return *std::find_if(snapshot.Entries().begin(), snapshot.Entries().end(),
                         [&](const FileEntry& entry) { return entry.name == name; });
}

// Asks for every block of the file, a reply at a time, and checks each
// digest against the bytes.
void ExpectDigestsOf(const Snapshot& snapshot, const std::string& name, const Bytes& content)
{
    const FileEntry& entry = Named(snapshot, name);
    const std::uint32_t blockSize = ServedBlockDigests.blockSize;
    // Rounds up, so a short tail still counts as a block: 1500 full blocks plus 77 bytes give 1501
    // blocks.
    const std::uint64_t blocks = (content.size() + blockSize - 1) / blockSize;
    std::uint64_t answered = 0;
    // Each request passes a count of 0, which is answered with as many digests as a reply holds,
    // so stepping by maxBlocksPerReply reaches every block exactly once.
    for (std::uint64_t first = 0; first < blocks; first += ServedBlockDigests.maxBlocksPerReply) {
        network::protocol::IPacket packet(Bytes(
            *aus::server::AnswerBlockDigests(snapshot, {entry.index, entry.digest, first, 0}, answered)));
        const auto read =
            network::protocol::ReadBlockDigestReply(packet, network::protocol::MaxBlocksPerReply);
        ASSERT_TRUE(std::holds_alternative<BlockDigestReply>(read)) << name;
        const auto& reply = std::get<BlockDigestReply>(read);
        for (std::size_t i = 0; i < reply.digests.size(); ++i) {
            // Digest i of this reply belongs to block first + i, which starts at that block number
            // times the block size.
            const std::size_t offset = (first + i) * blockSize;
            const std::span<const std::uint8_t> block(
                content.data() + offset, std::min<std::size_t>(blockSize, content.size() - offset));
            ASSERT_EQ(reply.digests[i].weak, base::WeakChecksum(block)) << name << " " << offset;
            ASSERT_EQ(reply.digests[i].strong, base::StrongChecksum(block)) << name << " " << offset;
        }
    }
}

// A snapshot without a block-digest cache counts as having hashed nothing.
std::size_t BlockFilesHashed(const Snapshot& snapshot)
{
    return snapshot.BlockDigests() == nullptr ? 0 : snapshot.BlockDigests()->FilesHashed();
}

// The digests are hashed once, stored beside the file-digest cache and
// served from there; a changed or added file is hashed alone, and the stored
// file is never listed.
TEST(BlockDigestCache, LargeFilesAreHashedOnceAndServedFromTheStoredDigests)
{
    TempFolder temp;
    // The 77 extra bytes leave a short last block, so the end of the file is checked as well.
    const Bytes big = PatternBytes(1500 * ServedBlockDigests.blockSize + 77, 3);
    const Bytes mid = PatternBytes(40000, 4);
    temp.Write("big.bin", big);
    temp.Write("sub/mid.bin", mid);
    // copy.bin has the same bytes as sub/mid.bin, so the two share one file digest.
    temp.Write("copy.bin", mid);
    temp.Write("small.bin", PatternBytes(1000, 5));

    const auto first = Snapshot::Take(temp.Text());
    ASSERT_NE(first->BlockDigests(), nullptr);
    // The copy has the same digest: its blocks are stored once.
    EXPECT_EQ(BlockFilesHashed(*first), 2u);
    EXPECT_TRUE(boost::filesystem::exists(temp.Path() / BlockCacheFileName));
    // No temporary cache file may remain once the snapshot has written the cache.
    EXPECT_FALSE(boost::filesystem::exists(temp.Path() / BlockCacheTempFileName));
    // Four entries for four written files: the cache file beside them is not among them.
    EXPECT_EQ(first->Entries().size(), 4u);
    for (const char* name : {"big.bin", "sub\\mid.bin", "copy.bin"}) {
        ExpectDigestsOf(*first, name, name == std::string("big.bin") ? big : mid);
    }
    // small.bin is not one of the two files hashed into the cache, yet its digests must still be
    // right.
    ExpectDigestsOf(*first, "small.bin", PatternBytes(1000, 5));

    const auto second = Snapshot::Take(temp.Text());
    // Nothing changed on disk, so every record comes from the stored cache and none is hashed.
    EXPECT_EQ(BlockFilesHashed(*second), 0u);
    ExpectDigestsOf(*second, "big.bin", big);

    const Bytes changed = PatternBytes(41000, 6);
    temp.Write("sub/mid.bin", changed);
    // new.bin has big's bytes and so big's digest, whose record is already stored; only the
    // changed sub/mid.bin is hashed, which gives the count of 1 below.
    temp.Write("new.bin", big);
    const auto third = Snapshot::Take(temp.Text());
    EXPECT_EQ(BlockFilesHashed(*third), 1u);
    ExpectDigestsOf(*third, "sub\\mid.bin", changed);
    // copy.bin still holds the old bytes, so the record shared with the old sub/mid.bin must
    // survive that file's change.
    ExpectDigestsOf(*third, "copy.bin", mid);
    ExpectDigestsOf(*third, "new.bin", big);
    // The earlier snapshot still answers from the cache it opened.
    ExpectDigestsOf(*first, "big.bin", big);
}

// A stored cache that is damaged or not this server's is replaced, and until
// it can be the digests are read from the files.
TEST(BlockDigestCache, ADamagedOrUnwritableCacheStillServesTheRightDigests)
{
    struct Case
    {
        const char* what;
        std::function<void(const boost::filesystem::path&)> damage;
        // A cache of another block size is no damage: it is written anew.
        bool another = false;
    };
    // Builds a damage action that writes `bytes` at `offset` in place; opening with in and out
    // keeps the rest of the file instead of truncating it.
    const auto overwrite = [](std::size_t offset, Bytes bytes) {
        return [offset, bytes](const boost::filesystem::path& file) {
            std::fstream out(file.string(), std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        };
    };
    // The damage is placed at fixed offsets: a 16-byte header with its magic at 0, version at 7,
    // block size at 8 and record count at 12, then records whose offset field sits at 40. With a
    // single file, its digests begin at 16 + BlockCacheRecordSize and take 16 bytes each, so 100 *
    // 16 past that is the 101st digest.
    const Case cases[] = {
        {"cut in its index", [](const auto& file) { boost::filesystem::resize_file(file, 40); }},
        {"cut in its digests",
         [](const auto& file) {
             boost::filesystem::resize_file(file, boost::filesystem::file_size(file) - 1);
         }},
        {"another magic", overwrite(0, Bytes{'X'})},
        {"another block size", overwrite(8, Bytes{0, 0x20, 0, 0}), true},
        {"an earlier version", overwrite(7, Bytes{'1'}), true},
        {"a count beyond the file", overwrite(12, Bytes{0xFF, 0xFF, 0xFF, 0x0F})},
        {"an offset inside the index", overwrite(16 + 40, Bytes(8, 0))},
        {"an offset moved by a digest",
         overwrite(16 + 40, Bytes{16 + aus::server::BlockCacheRecordSize + 16})},
        {"a digest changed", overwrite(16 + aus::server::BlockCacheRecordSize + 100 * 16, Bytes{0xEE, 0xEE})},
        {"a directory in its place",
         [](const auto& file) {
             boost::filesystem::remove(file);
             boost::filesystem::create_directory(file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        // 300 full blocks plus 5 bytes.
        const Bytes big = PatternBytes(300 * ServedBlockDigests.blockSize + 5, 7);
        temp.Write("big.bin", big);
        // This first snapshot writes the cache that each case then damages.
        Snapshot::Take(temp.Text());
        c.damage(temp.Path() / BlockCacheFileName);

        // CacheUpdate::Leave keeps the damaged file on disk, so what this snapshot found can be
        // read from Damage.
        const auto read = Snapshot::Take(temp.Text(), {}, aus::server::CacheUpdate::Leave);
        EXPECT_EQ(BlockFilesHashed(*read), 0u);
        ASSERT_NE(read->BlockDigests(), nullptr);
        // Another block size or an earlier version is reported as no damage at all; each of the
        // other cases yields exactly one report.
        EXPECT_EQ(read->BlockDigests()->Damage().size(), c.another ? 0u : 1u);
        ExpectDigestsOf(*read, "big.bin", big);
        // A default snapshot may write the cache anew; its answers must match the bytes too.
        const auto written = Snapshot::Take(temp.Text());
        ExpectDigestsOf(*written, "big.bin", big);
    }
}

// A damaged record of a file no longer listed is reported once and dropped
// when the cache is next written, not found again at every snapshot.
TEST(BlockDigestCache, ADamagedRecordOfAnUnlistedFileIsDroppedOnce)
{
    TempFolder temp;
    const Bytes kept = PatternBytes(100 * ServedBlockDigests.blockSize, 8);
    const Bytes gone = PatternBytes(120 * ServedBlockDigests.blockSize, 9);
    temp.Write("kept.bin", kept);
    temp.Write("gone.bin", gone);
    const auto both = Snapshot::Take(temp.Text());
    // The file's SHA-256 is kept so that its record can be found by byte search after the file is
    // gone.
    const std::vector<std::uint8_t> goneDigest = Named(*both, "gone.bin").digest;
    boost::filesystem::remove(temp.Path() / "gone.bin");
    // This snapshot no longer lists gone.bin, yet its record must still be in the cache, which the
    // search below requires.
    Snapshot::Take(temp.Text());

    // The record starts with the file's SHA-256; its digests' offset follows the size.
    const auto path = temp.Path() / BlockCacheFileName;
    Bytes cache = testsupport::ReadBytes(path);
    const auto record = std::search(cache.begin(), cache.end(), goneDigest.begin(), goneDigest.end());
    ASSERT_NE(record, cache.end());
    std::uint64_t offset = 0;
    for (int i = 7; i >= 0; --i) {
        // Reads the 8-byte offset at bytes 40 to 47 of the record as little-endian, highest byte
        // first.
        offset = offset << 8 | record[40 + i];
    }
    // Digests are 16 bytes each, so offset + 33 is the second byte of the third digest; flipping
    // one bit damages only gone.bin's record.
    cache[static_cast<std::size_t>(offset) + 33] ^= 0x01;
    testsupport::WriteFile(path, cache);

    const auto found = Snapshot::Take(temp.Text(), {}, aus::server::CacheUpdate::Leave);
    ASSERT_NE(found->BlockDigests(), nullptr);
    ASSERT_EQ(found->BlockDigests()->Damage().size(), 1u);
    EXPECT_NE(found->BlockDigests()->Damage()[0].find("a file no longer listed"), std::string::npos);
    // A default snapshot writes the cache, and the damaged unlisted record is not carried over, so
    // the next snapshot reports nothing.
    Snapshot::Take(temp.Text());
    const auto again = Snapshot::Take(temp.Text(), {}, aus::server::CacheUpdate::Leave);
    EXPECT_TRUE(again->BlockDigests()->Damage().empty());
    ExpectDigestsOf(*again, "kept.bin", kept);
}

// The index is read from the operator's disk: a count or offset that the
// file cannot hold makes it unusable before anything is allocated for it.
TEST(BlockCacheIndex, RecordsOutsideTheFileMakeTheIndexUnusable)
{
    aus::server::BlockCacheIndex index;
    index.blockSize = 4096;
    index.records.resize(2);
    index.records[0].size = 8192;
    // The index is the 16-byte header followed by two records, and the digests start right after
    // it.
    constexpr std::uint64_t Records = 16 + 2 * aus::server::BlockCacheRecordSize;
    index.records[0].offset = Records;
    // At 4096-byte blocks, 8192 bytes give 2 digests and 4097 bytes also give 2, the second for
    // one byte; at 16 bytes each, that is 32 bytes per record, so the second begins at Records +
    // 32 and the file ends at Records + 64.
    index.records[1].size = 4097;
    index.records[1].offset = Records + 32;
    const Bytes bytes = aus::server::EncodeBlockCacheIndex(index);
    const std::uint64_t fileSize = Records + 64;

    std::uint32_t count = 0;
    auto decoded = aus::server::DecodeBlockCacheHeader(bytes, count);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(count, 2u);
    // The records start after the 16-byte header.
    const auto records = std::span<const std::uint8_t>(bytes).subspan(16);
    EXPECT_TRUE(aus::server::DecodeBlockCacheRecords(records, count, fileSize, *decoded));
    ASSERT_EQ(decoded->records.size(), 2u);
    EXPECT_EQ(decoded->records[1].offset, index.records[1].offset);

    struct Case
    {
        const char* what;
        std::uint32_t count;
        std::uint64_t fileSize;
    };
    // fileSize - 1 cuts the last digest short, a count of 3 asks for more index bytes than were
    // encoded, and 0xFFFFFFFF must be refused from the sizes alone.
    const Case cases[] = {
        {"the last digests cut", 2, fileSize - 1},
        {"more records than bytes", 3, fileSize},
        {"a count of every record there could be", 0xFFFFFFFF, fileSize},
    };
    for (const Case& c : cases) {
        aus::server::BlockCacheIndex again;
        again.blockSize = 4096;
        EXPECT_FALSE(aus::server::DecodeBlockCacheRecords(records, c.count, c.fileSize, again)) << c.what;
        // A refused decode leaves no partial records behind.
        EXPECT_TRUE(again.records.empty()) << c.what;
    }
}

} // namespace
} // namespace servertest

#include "Network/Common/BlockMatch.hpp"
#include "base/BlockChecksum.hpp"

#include "support/Files.hpp"
#include "support/Patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

using network::common::BlockMatcher;
using network::common::ByteRange;
using network::protocol::BlockDigest;
using testsupport::Bytes;
using testsupport::TempFolder;

namespace {

std::vector<BlockDigest> DigestsOf(const Bytes& data, std::uint32_t blockSize)
{
    std::vector<BlockDigest> digests;
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize) {
        const std::span<const std::uint8_t> block(data.data() + offset,
                                                  std::min<std::size_t>(blockSize, data.size() - offset));
        digests.push_back({base::WeakChecksum(block), base::StrongChecksum(block)});
    }
    return digests;
}

void Write(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The new file as the launcher builds it: found blocks from their source,
// the rest from the new bytes (what the download brings); `built` holds what
// earlier windows of blocks built.
Bytes Rebuild(const BlockMatcher& matcher, const Bytes& wanted, const std::vector<const Bytes*>& sources,
              Bytes built = {})
{
    built.resize(wanted.size());
    const auto& found = matcher.Found();
    for (std::size_t block = 0; block < found.size(); ++block) {
        const auto at = static_cast<std::size_t>(matcher.BlockOffset(block));
        const auto length = static_cast<std::size_t>(matcher.BlockLength(block));
        const Bytes& from = found[block] ? *sources[found[block]->source] : wanted;
        const std::size_t offset = found[block] ? static_cast<std::size_t>(found[block]->offset) : at;
        std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), length,
                    built.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return built;
}

Bytes Edited(Bytes data, std::size_t at, std::size_t remove, const Bytes& insert)
{
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + remove));
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return data;
}

} // namespace

// Each edit of an older copy leaves only the blocks it touches to download,
// wherever the rest moved, and the blocks found rebuild the new file exactly.
TEST(BlockMatch, AnOlderCopyLeavesOnlyTheEditedBlocksMissing)
{
    const Bytes old = testsupport::PatternBytes(256 * 1024, 1);
    const Bytes change = testsupport::PatternBytes(4096, 2);
    struct Case
    {
        const char* what;
        Bytes wanted;
        std::uint64_t maxMissing;
    };
    const Case cases[] = {
        {"unchanged", old, 0},
        {"4 KiB overwritten off block bounds", Edited(old, 130001, 4096, change), 2 * 4096},
        {"4 KiB inserted", Edited(old, 130001, 0, change), 2 * 4096},
        {"4 KiB deleted", Edited(old, 130001, 4096, {}), 4096},
        {"appended", Edited(old, old.size(), 0, testsupport::PatternBytes(10000, 3)), 10000 + 4096},
        {"a few bytes put in front", Edited(old, 0, 0, testsupport::PatternBytes(100, 4)), 4096},
        {"cut short", Bytes(old.begin(), old.begin() + 100000), 4096},
        {"nothing in common", testsupport::PatternBytes(50000, 5), 50000},
        // The block after a found one is not the one that follows it here;
        // the one it repeats is found all the same (with 1000-byte blocks its
        // blocks lie where the search has passed already, and move).
        {"an earlier block repeated", Edited(old, 8192, 4096, Bytes(old.begin(), old.begin() + 4096)), 3000},
        {"a block found in sequence repeated later",
         Edited(old, 9 * 4096, 4096, Bytes(old.begin() + 5 * 4096, old.begin() + 6 * 4096)), 3000},
    };
    for (const std::uint32_t blockSize : {4096u, 1000u}) {
        for (const Case& c : cases) {
            TempFolder temp;
            Write(temp / "old", old);
            BlockMatcher matcher(c.wanted.size(), blockSize, DigestsOf(c.wanted, blockSize));
            matcher.Scan(0, temp / "old");
            std::uint64_t missing = 0;
            for (const ByteRange& range : matcher.Missing(1u << 20)) {
                missing += range.length;
            }
            const std::uint64_t bound = c.maxMissing == 0 ? 0 : c.maxMissing + (blockSize == 1000 ? 2000 : 0);
            EXPECT_LE(missing, bound) << c.what << ", blocks of " << blockSize;
            EXPECT_EQ(missing + matcher.BytesFound(), c.wanted.size()) << c.what;
            EXPECT_EQ(Rebuild(matcher, c.wanted, {&old}), c.wanted) << c.what << ", " << blockSize;
        }
    }
}

// A download that stopped part-way, or whose bytes were damaged since, keeps
// the blocks that are right where they are; the rest, older copy or not, is missing.
TEST(BlockMatch, AStoppedDownloadCountsOnlyItsIntactBlocksInPlace)
{
    const std::uint32_t blockSize = 4096;
    const Bytes wanted = testsupport::PatternBytes(100 * 4096 + 123, 7);
    Bytes half(wanted.begin(), wanted.begin() + 50 * 4096 + 17);
    Bytes damaged = wanted;
    for (std::size_t at = 5000; at < damaged.size(); at += 40000) {
        damaged[at] ^= 0xFF;
    }
    Bytes longer = wanted;
    longer.resize(wanted.size() + 5000, 0x42);
    struct Case
    {
        const char* what;
        Bytes target;
        std::uint64_t missing;
    };
    const Case cases[] = {
        {"half written", half, wanted.size() - 50 * 4096},
        {"damaged every 40000 bytes", damaged, 11 * 4096},
        {"longer than the new file", longer, 0},
        {"complete", wanted, 0},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        Write(temp / "target", c.target);
        BlockMatcher matcher(wanted.size(), blockSize, DigestsOf(wanted, blockSize));
        matcher.CheckInPlace(0, temp / "target");
        EXPECT_EQ(wanted.size() - matcher.BytesFound(), c.missing) << c.what;
        EXPECT_EQ(Rebuild(matcher, wanted, {&c.target}), wanted) << c.what;
    }
}

TEST(BlockMatch, MissingBlocksJoinIntoRangesNoLongerThanAsked)
{
    const std::uint32_t blockSize = 1000;
    const Bytes wanted = testsupport::PatternBytes(10500, 9);
    TempFolder temp;
    // Blocks 0, 1 and 9 are held; 2-8 and the short tail are not.
    Bytes target = wanted;
    std::fill(target.begin() + 2000, target.begin() + 9000, 0);
    std::fill(target.begin() + 10000, target.end(), 0);
    Write(temp / "target", target);
    BlockMatcher matcher(wanted.size(), blockSize, DigestsOf(wanted, blockSize));
    matcher.CheckInPlace(0, temp / "target");
    EXPECT_EQ(matcher.Missing(3000),
              (std::vector<ByteRange>{{2000, 3000}, {5000, 3000}, {8000, 1000}, {10000, 500}}));
    EXPECT_EQ(matcher.Missing(1u << 20), (std::vector<ByteRange>{{2000, 7000}, {10000, 500}}));
}

// A list that does not fit the size is refused before anything is built on it;
// one whose every weak checksum matches a local window ends after a bounded
// number of strong checks, with nothing found.
TEST(BlockMatch, HostileListsAreRefusedOrCostABoundedSearch)
{
    EXPECT_THROW(BlockMatcher(10000, 4096, std::vector<BlockDigest>(2)), std::invalid_argument);
    EXPECT_THROW(BlockMatcher(10000, 4096, std::vector<BlockDigest>(4)), std::invalid_argument);
    EXPECT_THROW(BlockMatcher(10000, 0, {}), std::invalid_argument);

    const std::uint32_t blockSize = 4096;
    const Bytes zeros(1u << 20, 0);
    const auto zeroWeak = base::WeakChecksum(std::span(zeros.data(), blockSize));
    std::vector<BlockDigest> lies(64, BlockDigest{zeroWeak, {}});
    for (std::size_t i = 0; i < lies.size(); ++i) {
        lies[i].strong[0] = static_cast<std::uint8_t>(i + 1);
    }
    TempFolder temp;
    Write(temp / "zeros", zeros);
    BlockMatcher matcher(64 * blockSize, blockSize, lies);
    matcher.Scan(0, temp / "zeros");
    EXPECT_EQ(matcher.BytesFound(), 0u);
}

// A large file is matched a window of blocks at a time: each window finds its
// blocks in place and in the older copy around it, the windows together
// leave only the edited blocks missing, and their blocks rebuild the file.
TEST(BlockMatch, WindowsOfBlocksTogetherFindWhatTheWholeListFinds)
{
    const std::uint32_t blockSize = 1000;
    const Bytes old = testsupport::PatternBytes(100 * 1000 + 321, 11);
    const Bytes change = testsupport::PatternBytes(1000, 12);
    struct Case
    {
        const char* what;
        Bytes wanted;
        std::uint64_t maxMissing;
    };
    const Case cases[] = {
        {"unchanged", old, 0},
        {"overwritten across a window's edge", Edited(old, 15500, 1000, change), 2000},
        {"inserted in the first window", Edited(old, 3001, 0, change), 2000},
        {"deleted in the last window", Edited(old, 97003, 1000, {}), 1000},
        {"a few bytes put in front", Edited(old, 0, 0, testsupport::PatternBytes(10, 13)), 1000},
    };
    for (const std::uint64_t window : {1ull, 16ull, 1000ull}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", windows of " + std::to_string(window));
            TempFolder temp;
            Write(temp / "old", old);
            const auto digests = DigestsOf(c.wanted, blockSize);
            Bytes built;
            std::uint64_t missing = 0;
            for (std::uint64_t first = 0; first < digests.size(); first += window) {
                const std::uint64_t count = std::min<std::uint64_t>(window, digests.size() - first);
                BlockMatcher matcher(c.wanted.size(), blockSize, first,
                                     {digests.begin() + static_cast<std::ptrdiff_t>(first),
                                      digests.begin() + static_cast<std::ptrdiff_t>(first + count)});
                const auto around = network::common::SearchAround(c.wanted.size(), blockSize, first, count);
                EXPECT_EQ(around.has_value(), count < digests.size());
                matcher.Scan(0, temp / "old", around);
                for (const ByteRange& range : matcher.Missing(1u << 20)) {
                    EXPECT_GE(range.offset, first * blockSize);
                    EXPECT_LE(range.offset + range.length,
                              std::min<std::uint64_t>((first + count) * blockSize, c.wanted.size()));
                    missing += range.length;
                }
                built = Rebuild(matcher, c.wanted, {&old}, std::move(built));
            }
            // A single block per window searches only a little of the older copy.
            EXPECT_LE(missing, window == 1 ? c.wanted.size() : c.maxMissing);
            EXPECT_EQ(built, c.wanted);
        }
    }
}

// Digests that run past the file's last block are refused, whichever block
// they start at; the last window may be short.
TEST(BlockMatch, AWindowMustLieWithinTheFile)
{
    struct Case
    {
        std::uint64_t fileSize;
        std::uint64_t first;
        std::size_t count;
        bool accepted;
    };
    const Case cases[] = {
        {10000, 0, 3, true},
        {10000, 2, 1, true},
        {10000, 3, 0, true},
        {10000, 2, 2, false},
        {10000, 4, 0, false},
        {10000, ~0ull, 1, false},
        {~0ull, ~0ull / 4096, 2, false},
        {0, 0, 0, true},
        {0, 0, 1, false},
    };
    for (const Case& c : cases) {
        const auto make = [&] { BlockMatcher(c.fileSize, 4096, c.first, std::vector<BlockDigest>(c.count)); };
        if (c.accepted) {
            EXPECT_NO_THROW(make()) << c.fileSize << " " << c.first << " " << c.count;
        } else {
            EXPECT_THROW(make(), std::invalid_argument) << c.fileSize << " " << c.first << " " << c.count;
        }
    }
}

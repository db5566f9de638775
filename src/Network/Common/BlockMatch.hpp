#pragma once

#include "Network/Protocol/BlockDigests.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace network::common {

// Where a block of the new file lies in one of the local sources.
struct LocalBlock
{
    std::uint32_t source = 0;
    std::uint64_t offset = 0;
};

// A run of bytes of the new file.
struct ByteRange
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
};

// The number of blocks of `blockSize` bytes a file of `fileSize` bytes has;
// the last one may be short.
std::uint64_t BlockCountOf(std::uint64_t fileSize, std::uint32_t blockSize);

// Where an older copy is searched for the `count` blocks from `firstBlock` of
// a file of `fileSize` bytes: everywhere when they are all of its blocks,
// otherwise around their own bytes, up to 4 MiB (or as far again as they are
// long) on either side, so that a file worked through in windows is read
// about once however large it is. Bytes that moved farther are downloaded.
std::optional<ByteRange> SearchAround(std::uint64_t fileSize, std::uint32_t blockSize,
                                      std::uint64_t firstBlock, std::uint64_t count);

// Finds the blocks of a new file, given by their digests, in local files: an
// older copy, at any offset, or a download that stopped part-way, in place.
// One matcher may hold the digests of a run of the file's blocks only, so
// that a large file's are never all in memory at once.
class BlockMatcher
{
public:
    // Throws std::invalid_argument unless there is one digest per block.
    BlockMatcher(std::uint64_t fileSize, std::uint32_t blockSize, std::vector<protocol::BlockDigest> digests);
    // For the blocks from `firstBlock` on, one digest each; throws
    // std::invalid_argument when they run past the file's last block.
    BlockMatcher(std::uint64_t fileSize, std::uint32_t blockSize, std::uint64_t firstBlock,
                 std::vector<protocol::BlockDigest> digests);

    // Looks for every block at its own offset of the file at `path`.
    void CheckInPlace(std::uint32_t source, const std::string& path);
    // Looks for the blocks not found yet at every offset of the file at
    // `path` (or of its bytes within `within`), with a rolling checksum.
    // Windows whose weak checksum matches but whose block does not are
    // limited to a few per block held, so that a hostile list costs no more
    // than a few readings of the file.
    void Scan(std::uint32_t source, const std::string& path, std::optional<ByteRange> within = std::nullopt);

    // By block, from the first block held.
    const std::vector<std::optional<LocalBlock>>& Found() const { return found; }
    std::uint64_t FirstBlock() const { return firstBlock; }
    std::uint64_t BytesFound() const;
    // The ranges of the new file that no source holds, adjacent blocks joined,
    // none longer than `maxLength`.
    std::vector<ByteRange> Missing(std::uint64_t maxLength) const;
    // The length of a block held, counted from the first block held.
    std::uint64_t BlockLength(std::uint64_t block) const;
    // Where a block held starts in the new file.
    std::uint64_t BlockOffset(std::uint64_t block) const { return (firstBlock + block) * blockSize; }

private:
    enum class MatchResult
    {
        NoWeak,   // no block has this weak checksum
        NoStrong, // some have, but the window is none of them
        Found,
    };
    // Marks every block with these digests found at `offset`; sets `block`
    // to the lowest of them.
    MatchResult Match(std::uint32_t weak, std::span<const std::uint8_t> window, std::uint32_t source,
                      std::uint64_t offset, std::optional<std::uint32_t>& block);
    // Whether the window is the full block `block`: its strong checksum alone
    // decides. Returns the block when it is.
    std::optional<std::uint32_t> MatchExpected(std::uint32_t block, std::span<const std::uint8_t> window,
                                               std::uint32_t source, std::uint64_t offset);
    using Strong = decltype(protocol::BlockDigest::strong);
    // Marks every block from `first` on with these digests found at `offset`;
    // returns the lowest of them.
    std::optional<std::uint32_t> MarkFound(std::vector<std::uint32_t>::const_iterator first,
                                           std::uint32_t weak, const Strong& strong, std::uint32_t source,
                                           std::uint64_t offset);
    bool MayHold(std::uint32_t weak) const;
    void CheckTail(std::uint32_t source, const std::string& path);

    std::uint64_t fileSize;
    std::uint32_t blockSize;
    std::uint64_t firstBlock;
    std::vector<protocol::BlockDigest> digests;
    // Full blocks by (weak, strong), for the rolling search.
    std::vector<std::uint32_t> order;
    // One bit per hashed weak checksum: most windows stop here.
    std::vector<std::uint64_t> filter;
    unsigned filterShift = 0;
    std::vector<std::optional<LocalBlock>> found;
};

} // namespace network::common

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

// Finds the blocks of a new file, given by their digests, in local files: an
// older copy, at any offset, or a download that stopped part-way, in place.
class BlockMatcher
{
public:
    // Throws std::invalid_argument unless there is one digest per block.
    BlockMatcher(std::uint64_t fileSize, std::uint32_t blockSize, std::vector<protocol::BlockDigest> digests);

    // Looks for every block at its own offset of the file at `path`.
    void CheckInPlace(std::uint32_t source, const std::string& path);
    // Looks for the blocks not found yet at every offset of the file at
    // `path`, with a rolling checksum. Windows whose weak checksum matches but
    // whose block does not are limited to a few per block of the file, so
    // that a hostile list costs no more than a few readings of it.
    void Scan(std::uint32_t source, const std::string& path);

    const std::vector<std::optional<LocalBlock>>& Found() const { return found; }
    std::uint64_t BytesFound() const;
    // The ranges of the new file that no source holds, adjacent blocks joined,
    // none longer than `maxLength`.
    std::vector<ByteRange> Missing(std::uint64_t maxLength) const;
    std::uint64_t BlockLength(std::uint64_t block) const;

private:
    // Marks every block with these digests found at `offset`; false when none has them.
    bool Match(std::uint32_t weak, std::span<const std::uint8_t> window, std::uint32_t source,
               std::uint64_t offset);
    bool MayHold(std::uint32_t weak) const;
    void CheckTail(std::uint32_t source, const std::string& path);

    std::uint64_t fileSize;
    std::uint32_t blockSize;
    std::vector<protocol::BlockDigest> digests;
    // Full blocks by (weak, strong), for the rolling search.
    std::vector<std::uint32_t> order;
    // One bit per hashed weak checksum: most windows stop here.
    std::vector<std::uint64_t> filter;
    unsigned filterShift = 0;
    std::vector<std::optional<LocalBlock>> found;
};

} // namespace network::common

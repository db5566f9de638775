#pragma once

// "UpdateBlocks.db" in the deployment's root: the block digests of the large
// files, so that a snapshot does not read a file again to answer for its
// blocks. A file is known by its SHA-256 and size, so a record stays right for
// as long as the file-digest cache's record of that file does.
//
//   magic       8 bytes "AUSBLK02"
//   block size  uint32
//   count       uint32            number of records
//   per record (80 bytes):
//     digest    32 bytes          the whole file's SHA-256
//     size      uint64            the file's size
//     offset    uint64            where its digests start in this file
//     check     32 bytes          SHA-256 of the record's digest bytes, so that
//                                 a record pointing at the wrong bytes or bytes
//                                 changed on disk is found before it is served
//   the digests: per file, one per block (the last may be short), each a
//   uint32 weak checksum and the first 12 bytes of the block's SHA-256
//
// Little-endian. Written whole through a temporary file and renamed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace aus::server {

inline constexpr std::size_t BlockCacheHeaderSize = 8 + 4 + 4;
inline constexpr std::size_t BlockCacheRecordSize = 32 + 8 + 8 + 32;

struct BlockCacheRecord
{
    std::array<std::uint8_t, 32> digest{};
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 32> check{};
};

struct BlockCacheIndex
{
    std::uint32_t blockSize = 0;
    std::vector<BlockCacheRecord> records;
};

// The number of records the header at the start of `header` announces;
// nothing when it is no header of this format. The count is not checked.
// A cache of an earlier format is never read: it is written anew.
std::optional<BlockCacheIndex> DecodeBlockCacheHeader(std::span<const std::uint8_t> header,
                                                      std::uint32_t& count);

// Reads the records that follow the header into `index`; a record whose
// digests do not lie within a file of `fileSize` bytes after the index, or a
// count that the file cannot hold, makes the whole index unusable (false).
bool DecodeBlockCacheRecords(std::span<const std::uint8_t> records, std::uint32_t count,
                             std::uint64_t fileSize, BlockCacheIndex& index);

// Whether `header` starts like a cache of another version of this format.
bool IsOtherBlockCacheVersion(std::span<const std::uint8_t> header);

// The bytes of the header and the records.
std::vector<std::uint8_t> EncodeBlockCacheIndex(const BlockCacheIndex& index);

// The bytes the digests of a file of `size` bytes take.
std::uint64_t BlockCacheDataSize(std::uint64_t size, std::uint32_t blockSize);

} // namespace aus::server

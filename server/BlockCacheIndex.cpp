/*
 * Converts the header and record table of the block-digest cache to and from bytes. A reader works
 * in two steps. DecodeBlockCacheHeader checks the magic and block size and passes back the record
 * count unchecked. The caller then reads that many records, and DecodeBlockCacheRecords checks
 * each record's digest range against the file size. When the header is refused,
 * IsOtherBlockCacheVersion tells a cache of another version from other bytes. BlockCacheDataSize
 * is used both to check ranges when reading and to lay out the digests when writing.
 */
#include "BlockCacheIndex.hpp"

#include "Network/Protocol/BlockDigests.hpp"
#include "Network/Protocol/LittleEndian.hpp"

#include <algorithm>
#include <cstring>

namespace aus::server {

namespace {

// The last two bytes are the version. IsOtherBlockCacheVersion compares only the first
// MagicNameSize bytes.
constexpr std::array<std::uint8_t, 8> Magic{'A', 'U', 'S', 'B', 'L', 'K', '0', '2'};
// The magic without its version digits.
constexpr std::size_t MagicNameSize = 6;

using network::protocol::LoadLittleEndian;
using network::protocol::StoreLittleEndian;

} // namespace

std::uint64_t BlockCacheDataSize(std::uint64_t size, std::uint32_t blockSize)
{
    // Rounds up to whole blocks. For size 10 and blockSize 4, that is 2 + 1 = 3 blocks, taking 3 *
    // BlockDigestSize bytes. A size of 0 takes no bytes.
    const std::uint64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    return blocks * network::protocol::BlockDigestSize;
}

std::optional<BlockCacheIndex> DecodeBlockCacheHeader(std::span<const std::uint8_t> header,
                                                      std::uint32_t& count)
{
    // The size is checked first, because the fields are loaded from offsets 8 and 12.
    if (header.size() < BlockCacheHeaderSize || !std::equal(Magic.begin(), Magic.end(), header.begin())) {
        return std::nullopt;
    }
    BlockCacheIndex index;
    index.blockSize = LoadLittleEndian<std::uint32_t>(header.subspan(8));
    count = LoadLittleEndian<std::uint32_t>(header.subspan(12));
    // Only block sizes within MinBlockSize..MaxBlockSize pass, so BlockCacheDataSize never divides
    // by a decoded zero.
    if (index.blockSize < network::protocol::MinBlockSize ||
        index.blockSize > network::protocol::MaxBlockSize) {
        return std::nullopt;
    }
    return index;
}

bool DecodeBlockCacheRecords(std::span<const std::uint8_t> records, std::uint32_t count,
                             std::uint64_t fileSize, BlockCacheIndex& index)
{
    // 64-bit arithmetic keeps a count of up to 2^32 - 1 times 80 from wrapping.
    const std::uint64_t indexEnd = BlockCacheHeaderSize + std::uint64_t{count} * BlockCacheRecordSize;
    if (indexEnd > fileSize || records.size() < std::uint64_t{count} * BlockCacheRecordSize) {
        return false;
    }
    index.records.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto bytes = records.subspan(std::size_t{i} * BlockCacheRecordSize, BlockCacheRecordSize);
        BlockCacheRecord& record = index.records[i];
        // Record layout: digest at bytes 0 to 31, size at 32, offset at 40, check at 48 to 79.
        std::copy_n(bytes.begin(), record.digest.size(), record.digest.begin());
        record.size = LoadLittleEndian<std::uint64_t>(bytes.subspan(32));
        record.offset = LoadLittleEndian<std::uint64_t>(bytes.subspan(40));
        std::copy_n(bytes.begin() + 48, record.check.size(), record.check.begin());
        const std::uint64_t length = BlockCacheDataSize(record.size, index.blockSize);
        // The digests must start after the index and lie within the file. Since offset <= fileSize
        // is checked first, fileSize - offset cannot wrap. For example, with fileSize 1000, offset
        // 990 and length 20, the record is refused because 20 > 10.
        if (record.offset < indexEnd || record.offset > fileSize || length > fileSize - record.offset) {
            // Records already decoded are dropped, so a caller never sees a partial index.
            index.records.clear();
            return false;
        }
    }
    return true;
}

bool IsOtherBlockCacheVersion(std::span<const std::uint8_t> header)
{
    // For example, "AUSBLK01" gives true, while "AUSBLK02" and shorter input give false.
    return header.size() >= Magic.size() &&
           std::equal(Magic.begin(), Magic.begin() + MagicNameSize, header.begin()) &&
           !std::equal(Magic.begin(), Magic.end(), header.begin());
}

std::vector<std::uint8_t> EncodeBlockCacheIndex(const BlockCacheIndex& index)
{
    // The buffer starts zeroed and sized for the header plus every record. The fields are then
    // stored at the same offsets the decoder reads.
    std::vector<std::uint8_t> bytes(BlockCacheHeaderSize + index.records.size() * BlockCacheRecordSize);
    const std::span<std::uint8_t> out(bytes);
    std::copy(Magic.begin(), Magic.end(), bytes.begin());
    StoreLittleEndian(out.subspan(8), index.blockSize);
    StoreLittleEndian(out.subspan(12), static_cast<std::uint32_t>(index.records.size()));
    std::size_t at = BlockCacheHeaderSize;
    for (const BlockCacheRecord& record : index.records) {
        std::copy(record.digest.begin(), record.digest.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at));
        StoreLittleEndian(out.subspan(at + 32), record.size);
        StoreLittleEndian(out.subspan(at + 40), record.offset);
        std::copy(record.check.begin(), record.check.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 48));
        at += BlockCacheRecordSize;
    }
    return bytes;
}

} // namespace aus::server

// Arbitrary bytes as the server's stored block-digest cache. The index read
// must be refused or hold only records whose digests lie within the bytes,
// and an index read in full writes out to the same bytes.
#include "BlockCacheIndex.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    std::uint32_t count = 0;
    auto index = aus::server::DecodeBlockCacheHeader(bytes, count);
    if (!index ||
        aus::server::BlockCacheHeaderSize + std::uint64_t{count} * aus::server::BlockCacheRecordSize > size) {
        return 0;
    }
    if (!aus::server::DecodeBlockCacheRecords(bytes.subspan(aus::server::BlockCacheHeaderSize), count, size,
                                              *index)) {
        return 0;
    }
    for (const auto& record : index->records) {
        if (record.offset > size ||
            aus::server::BlockCacheDataSize(record.size, index->blockSize) > size - record.offset) {
            std::abort();
        }
    }
    const auto encoded = aus::server::EncodeBlockCacheIndex(*index);
    if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) {
        std::abort();
    }
    return 0;
}

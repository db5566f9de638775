#include "Network/Common/BlockMatch.hpp"

#include "base/BlockChecksum.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace network::common {

namespace {

static_assert(protocol::StrongDigestSize == base::StrongChecksumSize);

// How far before and after its own bytes a window of blocks is looked for in
// an older copy: bytes outside its blocks are rolled through one at a time.
constexpr std::uint64_t SearchSlack = 4u << 20;

// How much of a source is read at a time, at least: small enough that the
// buffer is reused memory and its bytes are still in the cache when the
// strong checksum reads them again.
constexpr std::size_t ReadSize = 64u << 10;

std::uint32_t FilterSlot(std::uint32_t weak, unsigned shift)
{
    return static_cast<std::uint32_t>((weak * 0x9E3779B1u) >> shift);
}

// Reads up to `wanted` bytes at the stream's position; returns how many came.
std::size_t ReadSome(std::ifstream& in, std::uint8_t* to, std::size_t wanted)
{
    in.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(wanted));
    return static_cast<std::size_t>(in.gcount());
}

bool ReadAt(std::ifstream& in, std::uint64_t offset, std::vector<std::uint8_t>& out)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    return in && ReadSome(in, out.data(), out.size()) == out.size();
}

} // namespace

std::uint64_t BlockCountOf(std::uint64_t fileSize, std::uint32_t blockSize)
{
    return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

std::optional<ByteRange> SearchAround(std::uint64_t fileSize, std::uint32_t blockSize,
                                      std::uint64_t firstBlock, std::uint64_t count)
{
    if (count >= BlockCountOf(fileSize, blockSize)) {
        return std::nullopt;
    }
    const std::uint64_t start = firstBlock * blockSize;
    const std::uint64_t length = count * blockSize;
    const std::uint64_t slack = std::min<std::uint64_t>(length, SearchSlack);
    const std::uint64_t from = start - std::min(start, slack);
    return ByteRange{from, start + length + slack - from};
}

BlockMatcher::BlockMatcher(std::uint64_t fileSize, std::uint32_t blockSize,
                           std::vector<protocol::BlockDigest> digests)
    : BlockMatcher(fileSize, blockSize, 0, std::move(digests))
{
    if (this->digests.size() != BlockCountOf(fileSize, blockSize)) {
        throw std::invalid_argument("block digests: the count does not fit the file's size");
    }
}

BlockMatcher::BlockMatcher(std::uint64_t fileSize, std::uint32_t blockSize, std::uint64_t firstBlock,
                           std::vector<protocol::BlockDigest> digests)
    : fileSize(fileSize), blockSize(blockSize), firstBlock(firstBlock), digests(std::move(digests))
{
    if (blockSize == 0 || firstBlock > BlockCountOf(fileSize, blockSize) ||
        this->digests.size() > BlockCountOf(fileSize, blockSize) - firstBlock ||
        this->digests.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("block digests: the count does not fit the file's size");
    }
    found.resize(this->digests.size());
    // The short last block, when held, is left to CheckTail.
    const bool holdsShortLast = !this->digests.empty() && fileSize % blockSize != 0 &&
                                firstBlock + this->digests.size() == BlockCountOf(fileSize, blockSize);
    const auto fullBlocks = static_cast<std::uint32_t>(this->digests.size() - (holdsShortLast ? 1 : 0));
    order.resize(fullBlocks);
    for (std::uint32_t i = 0; i < fullBlocks; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [this](std::uint32_t x, std::uint32_t y) {
        return std::tie(this->digests[x].weak, this->digests[x].strong) <
               std::tie(this->digests[y].weak, this->digests[y].strong);
    });
    unsigned bits = 16;
    while (bits < 26 && (std::uint64_t{1} << bits) < std::uint64_t{fullBlocks} * 8) {
        ++bits;
    }
    filterShift = 32 - bits;
    filter.assign((std::size_t{1} << bits) / 64, 0);
    for (std::uint32_t i = 0; i < fullBlocks; ++i) {
        const auto slot = FilterSlot(this->digests[i].weak, filterShift);
        filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
}

std::uint64_t BlockMatcher::BlockLength(std::uint64_t block) const
{
    return std::min<std::uint64_t>(blockSize, fileSize - BlockOffset(block));
}

bool BlockMatcher::MayHold(std::uint32_t weak) const
{
    const auto slot = FilterSlot(weak, filterShift);
    return (filter[slot / 64] >> (slot % 64) & 1) != 0;
}

BlockMatcher::MatchResult BlockMatcher::Match(std::uint32_t weak, std::span<const std::uint8_t> window,
                                              std::uint32_t source, std::uint64_t offset,
                                              std::optional<std::uint32_t>& block)
{
    const auto first =
        std::lower_bound(order.begin(), order.end(), weak, [this](std::uint32_t block, std::uint32_t value) {
            return digests[block].weak < value;
        });
    if (first == order.end() || digests[*first].weak != weak) {
        return MatchResult::NoWeak;
    }
    block = MarkFound(first, weak, base::StrongChecksum(window), source, offset);
    return block ? MatchResult::Found : MatchResult::NoStrong;
}

std::optional<std::uint32_t> BlockMatcher::MarkFound(std::vector<std::uint32_t>::const_iterator first,
                                                     std::uint32_t weak, const Strong& strong,
                                                     std::uint32_t source, std::uint64_t offset)
{
    std::optional<std::uint32_t> lowest;
    for (auto at = first; at != order.end() && digests[*at].weak == weak; ++at) {
        if (digests[*at].strong != strong) {
            continue;
        }
        lowest = std::min(lowest.value_or(*at), *at);
        if (!found[*at]) {
            found[*at] = LocalBlock{source, offset};
        }
    }
    return lowest;
}

// Blocks with the same digests as the expected one are found here too, as
// Match would find them; the chain goes on from the expected one.
std::optional<std::uint32_t> BlockMatcher::MatchExpected(std::uint32_t block,
                                                         std::span<const std::uint8_t> window,
                                                         std::uint32_t source, std::uint64_t offset)
{
    if (block >= order.size()) {
        return std::nullopt;
    }
    const auto strong = base::StrongChecksum(window);
    if (strong != digests[block].strong) {
        return std::nullopt;
    }
    const std::uint32_t weak = digests[block].weak;
    const auto first =
        std::lower_bound(order.begin(), order.end(), weak,
                         [this](std::uint32_t at, std::uint32_t value) { return digests[at].weak < value; });
    MarkFound(first, weak, strong, source, offset);
    return block;
}

void BlockMatcher::CheckInPlace(std::uint32_t source, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    in.seekg(static_cast<std::streamoff>(BlockOffset(0)));
    if (!in) {
        return;
    }
    std::vector<std::uint8_t> block(blockSize);
    for (std::uint64_t i = 0; i < found.size(); ++i) {
        block.resize(static_cast<std::size_t>(BlockLength(i)));
        // Read in order: the stream's position is already there.
        if (ReadSome(in, block.data(), block.size()) != block.size()) {
            return;
        }
        if (!found[i] && base::WeakChecksum(block) == digests[i].weak &&
            base::StrongChecksum(block) == digests[i].strong) {
            found[i] = LocalBlock{source, BlockOffset(i)};
        }
    }
}

void BlockMatcher::Scan(std::uint32_t source, const std::string& path, std::optional<ByteRange> within)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    const ByteRange range = within.value_or(ByteRange{0, std::numeric_limits<std::uint64_t>::max()});
    in.seekg(static_cast<std::streamoff>(range.offset));
    if (!in) {
        return;
    }
    // Bytes past the range are never read.
    std::uint64_t left = range.length;
    const auto readSome = [&](std::uint8_t* to, std::size_t wanted) {
        const std::size_t got =
            ReadSome(in, to, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left)));
        left -= got;
        return got;
    };
    const std::size_t window = blockSize;
    // Not cleared first: every byte looked at was read.
    const std::size_t capacity = std::max(ReadSize, 4 * window);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::uint64_t begin = range.offset; // file offset of buffer[0]
    std::size_t have = readSome(buffer.get(), capacity);
    std::size_t pos = 0;
    // Moves the bytes from `pos` on to the front and reads after them; true
    // when at least `needed` bytes follow `pos`.
    const auto refill = [&](std::size_t needed) {
        if (have - pos >= needed) {
            return true;
        }
        std::copy(buffer.get() + pos, buffer.get() + have, buffer.get());
        begin += pos;
        have -= pos;
        pos = 0;
        have += readSome(buffer.get() + have, capacity - have);
        return have >= needed;
    };
    std::uint64_t misses = 0;
    const std::uint64_t missBudget = 64 + 4 * found.size();
    base::RollingChecksum rolling;
    bool fresh = true;
    // The block that most likely starts at `pos`: the one after the block
    // just found. One strong checksum tells, without a weak one. No block has
    // the number NoBlock, so it stands for none expected.
    constexpr std::uint32_t NoBlock = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t expected = NoBlock;
    while (!order.empty()) {
        if (!refill(window)) {
            break;
        }
        const std::span<const std::uint8_t> bytes(buffer.get() + pos, window);
        if (expected != NoBlock) {
            const std::optional<std::uint32_t> next = MatchExpected(expected, bytes, source, begin + pos);
            expected = NoBlock;
            if (next) {
                expected = *next + 1;
                pos += window;
                continue;
            }
        }
        if (fresh) {
            rolling.Reset(bytes);
            fresh = false;
        }
        const std::uint32_t weak = rolling.Value();
        if (MayHold(weak)) {
            std::optional<std::uint32_t> block;
            const MatchResult result = Match(weak, bytes, source, begin + pos, block);
            if (result == MatchResult::Found) {
                expected = *block + 1;
                pos += window;
                fresh = true;
                continue;
            }
            // Only a strong checksum that was computed in vain costs much.
            if (result == MatchResult::NoStrong && ++misses > missBudget) {
                break;
            }
        }
        if (!refill(window + 1)) {
            break;
        }
        rolling.Roll(buffer[pos], buffer[pos + window]);
        ++pos;
    }
    CheckTail(source, path);
}

// The short last block: where a change before it left it, at the end of the
// source, or at its own offset.
void BlockMatcher::CheckTail(std::uint32_t source, const std::string& path)
{
    if (found.empty() || fileSize % blockSize == 0 ||
        firstBlock + found.size() != BlockCountOf(fileSize, blockSize)) {
        return;
    }
    const std::uint64_t last = found.size() - 1;
    if (found[last]) {
        return;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return;
    }
    const auto end = static_cast<std::uint64_t>(std::streamoff(in.tellg()));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(BlockLength(last)));
    for (const std::uint64_t offset : {end - std::min<std::uint64_t>(end, block.size()), BlockOffset(last)}) {
        if (offset + block.size() <= end && ReadAt(in, offset, block) &&
            base::WeakChecksum(block) == digests[last].weak &&
            base::StrongChecksum(block) == digests[last].strong) {
            found[last] = LocalBlock{source, offset};
            return;
        }
    }
}

std::uint64_t BlockMatcher::BytesFound() const
{
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < found.size(); ++i) {
        if (found[i]) {
            bytes += BlockLength(i);
        }
    }
    return bytes;
}

std::vector<ByteRange> BlockMatcher::Missing(std::uint64_t maxLength) const
{
    std::vector<ByteRange> ranges;
    for (std::uint64_t i = 0; i < found.size(); ++i) {
        if (found[i]) {
            continue;
        }
        const std::uint64_t offset = BlockOffset(i);
        const std::uint64_t length = BlockLength(i);
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset &&
            ranges.back().length + length <= maxLength) {
            ranges.back().length += length;
        } else {
            ranges.push_back({offset, length});
        }
    }
    return ranges;
}

} // namespace network::common

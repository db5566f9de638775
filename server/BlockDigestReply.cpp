/*
 * Answers one block-digest request with a finished reply packet or a refusal carrying an error
 * code. Digests first checks that the entry is still the listed file and clamps the range. It then
 * takes the digests from the snapshot's stored cache, or else from runs hashed by HashRun and
 * shared through the snapshot's ComputedBlockDigests. AnswerBlockDigests wraps the outcome in a
 * packet and adds the digests given to the caller's tally.
 */
#include "BlockDigestReply.hpp"
#include "ComputedBlockDigests.hpp"
#include "FileDescriptor.hpp"

#include "Network/Protocol/OPacket.hpp"
#include "aus/PacketKind.hpp"
#include "base/BlockChecksum.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace aus::server {

namespace {

using network::protocol::BlockDigest;

// A refusal is a BlockDigests reply whose first field is false, followed by the code.
network::protocol::SharedBuffer Refusal(aus::error_code code)
{
    network::protocol::OPacket reply(true, aus::PacketKind::BlockDigests);
    reply << false << code;
    return reply.Finish();
}

// The digests of the blocks from `first` to before `end` of a file of `size` bytes.
std::shared_ptr<const ComputedBlockDigests::Digests> HashRun(int file, std::uint64_t size,
                                                             std::uint64_t first, std::uint64_t end)
{
    const std::uint32_t blockSize = ServedBlockDigests.blockSize;
    auto digests = std::make_shared<ComputedBlockDigests::Digests>();
    digests->reserve(static_cast<std::size_t>(end - first));
    std::vector<std::uint8_t> block(blockSize);
    for (std::uint64_t i = first; i < end; ++i) {
        // The last block may be short: in a 10000-byte file, block 2 starts at 8192, so only 1808
        // bytes are read.
        const std::uint64_t offset = i * blockSize;
        const std::span<std::uint8_t> bytes(
            block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, size - offset)));
        // One failed or short read makes the whole run null, which the caller reports as
        // FileChanged.
        if (!ReadFullyAt(file, bytes, offset)) {
            return nullptr;
        }
        digests->push_back(BlockDigest{base::WeakChecksum(bytes), base::StrongChecksum(bytes)});
    }
    return digests;
}

// The digests, or why they cannot be given.
std::variant<aus::error_code, network::protocol::BlockDigestReply> Digests(const Snapshot& snapshot,
                                                                           const BlockDigestsRequest& request)
{
    const FileEntry* entry = snapshot.Find(request.index);
    if (entry == nullptr) {
        return aus::error_code::UnknownFile;
    }
    // A launcher holding an older list is refused rather than given another file's blocks.
    if (entry->digest != request.digest) {
        return aus::error_code::FileChanged;
    }
    const FileDescriptor file = snapshot.OpenFile(*entry);
    struct stat status
    {
    };
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return aus::error_code::FileUnreadable;
    }
    // Size and modification second must still match the listing, or the bytes are no longer the
    // ones the digest names.
    if (static_cast<std::uint64_t>(status.st_size) != entry->size ||
        static_cast<std::int64_t>(status.st_mtim.tv_sec) != entry->writeTime) {
        return aus::error_code::FileChanged;
    }
    const std::uint32_t blockSize = ServedBlockDigests.blockSize;
    // Rounded up: 10000 bytes in 4096-byte blocks make 3.
    const std::uint64_t blocks = entry->size / blockSize + (entry->size % blockSize != 0 ? 1 : 0);
    // An empty file accepts only block 0 and gets no digests; a 3-block file refuses firstBlock 3.
    if (request.firstBlock > blocks || (request.firstBlock == blocks && blocks != 0)) {
        return aus::error_code::OffsetBeyondEnd;
    }
    // Zero asks for a full reply; the count is then clipped to the reply limit and the blocks
    // left.
    const std::uint64_t wanted =
        request.blockCount == 0 ? ServedBlockDigests.maxBlocksPerReply : request.blockCount;
    const std::uint64_t count =
        std::min({wanted, std::uint64_t{ServedBlockDigests.maxBlocksPerReply}, blocks - request.firstBlock});

    network::protocol::BlockDigestReply reply;
    reply.blockSize = blockSize;
    reply.firstBlock = request.firstBlock;
    if (const BlockDigestCache* cache = snapshot.BlockDigests()) {
        if (auto stored = cache->Read(snapshot.PositionOf(*entry), request.firstBlock, count)) {
            reply.digests = std::move(*stored);
            return reply;
        }
    }
    // A run's key holds a 32-byte digest, so no other length can be hashed here.
    if (entry->digest.size() != 32) {
        return aus::error_code::FileUnreadable;
    }
    // Not stored: hashed a run at a time, once for every session that asks.
    const std::uint64_t perRun = ServedBlockDigests.maxBlocksPerReply;
    ComputedBlockDigests::Key key;
    std::copy(entry->digest.begin(), entry->digest.end(), std::get<0>(key).begin());
    std::get<1>(key) = entry->size;
    reply.digests.reserve(static_cast<std::size_t>(count));
    // Runs are aligned to multiples of the reply limit so that overlapping requests share keys:
    // with 1024 per run, blocks 1500 to 2523 touch run 1 (1024 to 2047) and run 2.
    for (std::uint64_t run = request.firstBlock / perRun; run * perRun < request.firstBlock + count; ++run) {
        std::get<2>(key) = run;
        const auto digests = snapshot.Computed().Get(key, [&] {
            return HashRun(file.Get(), entry->size, run * perRun, std::min(blocks, (run + 1) * perRun));
        });
        if (!digests) {
            return aus::error_code::FileChanged;
        }
        // Only the asked-for part of each run is copied: for the example, 476 to 1024 of run 1 and
        // 0 to 476 of run 2, giving 1024 digests.
        const std::uint64_t from = std::max(request.firstBlock, run * perRun) - run * perRun;
        const std::uint64_t to = std::min(request.firstBlock + count, (run + 1) * perRun) - run * perRun;
        reply.digests.insert(reply.digests.end(), digests->begin() + static_cast<std::ptrdiff_t>(from),
                             digests->begin() + static_cast<std::ptrdiff_t>(to));
    }
    return reply;
}

} // namespace

// For 1 GiB in 1000 files: (262144 + 1000) blocks doubled, plus 16384, gives 542672.
std::uint64_t BlockDigestBudget(const Snapshot& snapshot)
{
    // Every file's blocks, the last of each short.
    const std::uint64_t blocks =
        snapshot.TotalBytes() / ServedBlockDigests.blockSize + snapshot.Entries().size();
    // Twice, for a launcher that asks again after a new release came out
    // under it, and some runs for the ends of runs asked for twice.
    return 2 * blocks + 16 * std::uint64_t{ServedBlockDigests.maxBlocksPerReply};
}

network::protocol::SharedBuffer AnswerBlockDigests(const Snapshot& snapshot,
                                                   const BlockDigestsRequest& request,
                                                   std::uint64_t& blocksAnswered)
{
    // Only a successful reply adds to the tally, by the digests it actually carries.
    auto digests = Digests(snapshot, request);
    if (const auto* reply = std::get_if<network::protocol::BlockDigestReply>(&digests)) {
        blocksAnswered += reply->digests.size();
    }
    if (const auto* code = std::get_if<aus::error_code>(&digests)) {
        return Refusal(*code);
    }
    network::protocol::OPacket reply(true, aus::PacketKind::BlockDigests);
    reply << std::get<network::protocol::BlockDigestReply>(digests);
    return reply.Finish();
}

} // namespace aus::server

#include "BlockDigestReply.hpp"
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

network::protocol::SharedBuffer Refusal(aus::error_code code)
{
    network::protocol::OPacket reply(true, aus::PacketKind::BlockDigests);
    reply << false << code;
    return reply.Finish();
}

// The digests, or why they cannot be given.
std::variant<aus::error_code, network::protocol::BlockDigestReply> Digests(const Snapshot& snapshot,
                                                                           const BlockDigestsRequest& request)
{
    const FileEntry* entry = snapshot.Find(request.index);
    if (entry == nullptr) {
        return aus::error_code::UnknownFile;
    }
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
    if (static_cast<std::uint64_t>(status.st_size) != entry->size ||
        static_cast<std::int64_t>(status.st_mtim.tv_sec) != entry->writeTime) {
        return aus::error_code::FileChanged;
    }
    const std::uint32_t blockSize = ServedBlockDigests.blockSize;
    const std::uint64_t blocks = entry->size / blockSize + (entry->size % blockSize != 0 ? 1 : 0);
    if (request.firstBlock > blocks || (request.firstBlock == blocks && blocks != 0)) {
        return aus::error_code::OffsetBeyondEnd;
    }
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
    reply.digests.reserve(static_cast<std::size_t>(count));
    std::vector<std::uint8_t> block(blockSize);
    for (std::uint64_t i = request.firstBlock; i < request.firstBlock + count; ++i) {
        const std::uint64_t offset = i * blockSize;
        const std::span<std::uint8_t> bytes(
            block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, entry->size - offset)));
        if (!ReadFullyAt(file.Get(), bytes, offset)) {
            return aus::error_code::FileChanged;
        }
        reply.digests.push_back(BlockDigest{base::WeakChecksum(bytes), base::StrongChecksum(bytes)});
    }
    return reply;
}

} // namespace

network::protocol::SharedBuffer AnswerBlockDigests(const Snapshot& snapshot,
                                                   const BlockDigestsRequest& request)
{
    auto digests = Digests(snapshot, request);
    if (const auto* code = std::get_if<aus::error_code>(&digests)) {
        return Refusal(*code);
    }
    network::protocol::OPacket reply(true, aus::PacketKind::BlockDigests);
    reply << std::get<network::protocol::BlockDigestReply>(digests);
    return reply.Finish();
}

} // namespace aus::server

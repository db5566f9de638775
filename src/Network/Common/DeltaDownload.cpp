#include "Network/Common/DeltaDownload.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadFilePart.hpp"
#include "Network/Common/DownloadManager.hpp"
#include "Network/Common/Requests.hpp"
#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "aus/PacketKind.hpp"
#include "aus/UpdateError.hpp"

#include <boost/exception/info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

namespace network::common {

namespace {

// The two sources a matcher is given.
constexpr std::uint32_t TargetSource = 0;
constexpr std::uint32_t OlderSource = 1;

// Local bytes are copied in runs of up to this many, through a buffer small
// enough to be reused memory rather than fresh pages each time.
constexpr std::uint64_t CopySize = 64u << 10;

// Header after the length field, ok, block size, first block, count.
constexpr std::uint32_t ReplyOverhead = 2 + 1 + 4 + 8 + 4;

// One reply to a request for `wanted` digests of the file at `path`.
std::variant<aus::error_code, protocol::BlockDigestReply> ReceiveDigests(Client& client, std::uint32_t wanted,
                                                                         const std::string& path)
{
    try {
        const auto reply =
            client.Receive(ReplyOverhead + wanted * static_cast<std::uint32_t>(protocol::BlockDigestSize));
        if (reply->Kind() != static_cast<std::uint8_t>(aus::PacketKind::BlockDigests) || !reply->IsReply()) {
            BOOST_THROW_EXCEPTION(std::logic_error("Unexpected packet"));
        }
        return protocol::ReadBlockDigestReply(*reply, wanted);
    } catch (const protocol::IO_Error&) {
        // A malformed packet's error carries no text; the log must say what broke.
        throw std::runtime_error("block digests of " + path + ": the server's reply is malformed");
    }
}

} // namespace

DeltaDownload::DeltaDownload(FilePtr file, std::vector<std::uint8_t> digest, protocol::BlockDigestOffer offer,
                             std::string olderCopy)
    : file(std::move(file)), digest(std::move(digest)), offer(offer), olderCopy(std::move(olderCopy))
{
}

void DeltaDownload::Run(Client& client, const std::function<void(std::uint64_t)>& onChunk)
{
    // The count follows from the listed size alone, whatever the server sends.
    const std::uint64_t blocks = BlockCountOf(file->Size(), offer.blockSize);
    std::uint64_t first = 0;
    do {
        const std::uint64_t count = std::min(WindowBlocks, blocks - first);
        RunWindow(client, onChunk, first, count);
        first += count;
    } while (first < blocks);
    CutToSize();
}

void DeltaDownload::RunWindow(Client& client, const std::function<void(std::uint64_t)>& onChunk,
                              std::uint64_t first, std::uint64_t count)
{
    BlockMatcher matcher(file->Size(), offer.blockSize, first, FetchDigests(client, first, count));
    matcher.CheckInPlace(TargetSource, file->Path());
    if (!olderCopy.empty()) {
        matcher.Scan(OlderSource, olderCopy, SearchAround(file->Size(), offer.blockSize, first, count));
    }
    // What is here already counts as done for the progress shown.
    onChunk(matcher.BytesFound());
    Build(client, onChunk, matcher);
}

std::string DeltaDownload::Describe() const
{
    return file->Path() + " (the blocks not held locally)";
}

std::vector<protocol::BlockDigest> DeltaDownload::FetchDigests(Client& client, std::uint64_t firstBlock,
                                                               std::uint64_t count)
{
    std::vector<protocol::BlockDigest> digests;
    // Grows with what the server sends, never with what the list claims.
    while (digests.size() < count) {
        const std::uint64_t first = firstBlock + digests.size();
        const auto wanted = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(offer.maxBlocksPerReply, count - digests.size()));
        client.Send(MakeBlockDigestRequest({file->Index(), digest, first, wanted}));
        const auto read = ReceiveDigests(client, wanted, file->Path());
        if (const auto* code = std::get_if<aus::error_code>(&read)) {
            BOOST_THROW_EXCEPTION(aus::UpdateError() << aus::TagErrorCode(*code));
        }
        auto& part = std::get<protocol::BlockDigestReply>(read);
        if (part.blockSize != offer.blockSize || part.firstBlock != first || part.digests.size() != wanted) {
            throw std::runtime_error("block digests of " + file->Path() +
                                     ": the server sent other blocks than asked");
        }
        digests.insert(digests.end(), part.digests.begin(), part.digests.end());
    }
    return digests;
}

// Written in the file's order, copied and downloaded bytes alike, so that the
// file's digest is taken from them as they pass instead of by a second read.
void DeltaDownload::Build(Client& client, const std::function<void(std::uint64_t)>& onChunk,
                          const BlockMatcher& matcher)
{
    const auto& found = matcher.Found();
    const std::vector<ByteRange> missing = matcher.Missing(DownloadManager::PartSize);
    auto range = missing.begin();
    OlderReader older;
    std::uint64_t block = 0;
    while (block < found.size()) {
        if (!found[block]) {
            // Missing blocks start a range of their own, in order.
            if (range == missing.end()) {
                throw std::logic_error("delta of " + file->Path() + ": a missing block outside the ranges");
            }
            DownloadFilePart(file, range->offset, range->length).Run(client, onChunk);
            const std::uint64_t end = range->offset + range->length;
            ++range;
            while (block < found.size() && matcher.BlockOffset(block) < end) {
                ++block;
            }
        } else if (found[block]->source == OlderSource) {
            block = CopyRun(matcher, block, older);
        } else {
            ++block;
        }
    }
    file->Close();
}

// Blocks that follow each other in the older copy too are read and written at
// once; returns the block after the run.
std::uint64_t DeltaDownload::CopyRun(const BlockMatcher& matcher, std::uint64_t block, OlderReader& older)
{
    const auto& found = matcher.Found();
    // A block may be larger than a run.
    const std::uint64_t capacity = std::max<std::uint64_t>(CopySize, offer.blockSize);
    const std::uint64_t target = matcher.BlockOffset(block);
    const std::uint64_t from = found[block]->offset;
    std::uint64_t length = matcher.BlockLength(block);
    ++block;
    while (block < found.size() && found[block] && found[block]->source == OlderSource &&
           found[block]->offset == from + length && length + matcher.BlockLength(block) <= capacity) {
        length += matcher.BlockLength(block);
        ++block;
    }
    if (!older.in.is_open()) {
        older.in.open(olderCopy, std::ios::binary);
        older.buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
    }
    older.in.clear();
    older.in.seekg(static_cast<std::streamoff>(from));
    older.in.read(older.buffer.get(), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(older.in.gcount()) != length) {
        throw std::runtime_error("read " + olderCopy + ": shorter than when it was searched");
    }
    file->Write(target, std::span<const char>(older.buffer.get(), static_cast<std::size_t>(length)));
    return block;
}

// A kept target may be longer than the new file.
void DeltaDownload::CutToSize()
{
    // An empty new file still gets its target.
    file->CutTo(file->Size());
}

} // namespace network::common

#include "DownloadStream.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "aus/PacketKind.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace aus::server {

namespace {

using network::protocol::CountSize;
using network::protocol::HeaderSize;

// header, ok, chunk count
constexpr std::size_t ChunkHeaderSize = HeaderSize + 1 + CountSize;
constexpr std::size_t ErrorReplySize = HeaderSize + 1 + 1;
constexpr std::size_t OkOffset = HeaderSize;

void PutReplyHeader(std::span<std::uint8_t> packet, std::size_t packetSize)
{
    network::protocol::WriteHeader(packet, packetSize, network::protocol::ReplyFlag,
                                   static_cast<std::uint8_t>(aus::PacketKind::Download));
}

// Writes the header of a data packet carrying `count` bytes; they follow it.
std::uint8_t* PutChunkHeader(std::uint8_t* at, std::uint32_t count)
{
    const std::span header(at, ChunkHeaderSize);
    PutReplyHeader(header, ChunkHeaderSize + count);
    header[OkOffset] = 1;
    network::protocol::WriteChunkPrefix(header.subspan(OkOffset + 1), count);
    return at + ChunkHeaderSize;
}

enum class ReadOutcome
{
    Complete,
    EndOfFile,
    Error,
};

// preadv until every vector is full; regular files may still return short.
ReadOutcome ReadFully(int fd, std::vector<iovec>& vectors, std::uint64_t offset)
{
    std::size_t next = 0;
    while (next < vectors.size()) {
        const ssize_t got = ::preadv(fd, vectors.data() + next, static_cast<int>(vectors.size() - next),
                                     static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadOutcome::Error;
        }
        if (got == 0) {
            return ReadOutcome::EndOfFile;
        }
        offset += static_cast<std::uint64_t>(got);
        auto left = static_cast<std::size_t>(got);
        while (left > 0 && next < vectors.size()) {
            iovec& vector = vectors[next];
            if (left >= vector.iov_len) {
                left -= vector.iov_len;
                ++next;
            } else {
                vector.iov_base = static_cast<std::uint8_t*>(vector.iov_base) + left;
                vector.iov_len -= left;
                left = 0;
            }
        }
    }
    return ReadOutcome::Complete;
}

} // namespace

std::size_t DownloadStream::BatchCapacity(std::uint32_t chunkSize, std::size_t chunksPerBatch)
{
    return chunksPerBatch * (ChunkHeaderSize + chunkSize) + ChunkHeaderSize;
}

std::variant<aus::error_code, DownloadStream> DownloadStream::Open(std::shared_ptr<const Snapshot> snapshot,
                                                                   const DownloadRequest& request)
{
    const FileEntry* entry = snapshot->Find(request.index);
    if (entry == nullptr) {
        return aus::error_code::UnknownFile;
    }
    FileDescriptor file = snapshot->OpenFile(*entry);
    if (file.Get() < 0) {
        return aus::error_code::FileUnreadable;
    }
    struct stat status
    {
    };
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return aus::error_code::FileUnreadable;
    }
    // Bytes that no longer match the listed digest would be installed as if they did.
    if (static_cast<std::uint64_t>(status.st_size) != entry->size ||
        static_cast<std::int64_t>(status.st_mtim.tv_sec) != entry->writeTime) {
        return aus::error_code::FileChanged;
    }
    const std::uint64_t size = entry->size;
    // An empty file has one valid offset, 0; any other file ends before `size`.
    if (request.offset > size || (request.offset == size && size != 0)) {
        return aus::error_code::OffsetBeyondEnd;
    }
    const std::uint64_t available = size - request.offset;
    const std::uint64_t end =
        request.length == 0 || request.length > available ? size : request.offset + request.length;
    return DownloadStream(std::move(snapshot), std::move(file), request.offset, end);
}

DownloadStream::DownloadStream(std::shared_ptr<const Snapshot> snapshot, FileDescriptor file,
                               std::uint64_t first, std::uint64_t end)
    : snapshot(std::move(snapshot)), file(std::move(file)), first(first), position(first), end(end)
{
}

std::size_t DownloadStream::WriteError(aus::error_code code, std::span<std::uint8_t> batch)
{
    PutReplyHeader(batch, ErrorReplySize);
    batch[OkOffset] = 0;
    batch[OkOffset + 1] = static_cast<std::uint8_t>(code);
    return ErrorReplySize;
}

std::size_t DownloadStream::Fill(std::span<std::uint8_t> batch, std::uint32_t chunkSize,
                                 std::size_t chunksPerBatch)
{
    std::vector<iovec> vectors;
    vectors.reserve(chunksPerBatch);
    std::uint8_t* cursor = batch.data();
    std::uint64_t planned = position;
    while (planned < end && vectors.size() < chunksPerBatch) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, end - planned));
        std::uint8_t* data = PutChunkHeader(cursor, count);
        vectors.push_back(iovec{data, count});
        cursor = data + count;
        planned += count;
    }
    if (!vectors.empty()) {
        switch (ReadFully(file.Get(), vectors, position)) {
        case ReadOutcome::Complete:
            break;
        case ReadOutcome::EndOfFile:
            // Shorter than when it was opened: truncated in place.
            state = StreamState::Failed;
            failure = aus::error_code::FileChanged;
            return WriteError(failure, batch);
        case ReadOutcome::Error:
            state = StreamState::Failed;
            failure = aus::error_code::FileUnreadable;
            return WriteError(failure, batch);
        }
    }
    position = planned;
    if (position == end) {
        cursor = PutChunkHeader(cursor, 0);
        state = StreamState::Finished;
        snapshot.reset();
        file = FileDescriptor(-1);
    }
    return static_cast<std::size_t>(cursor - batch.data());
}

} // namespace aus::server

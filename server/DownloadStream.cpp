#include "DownloadStream.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "aus/PacketKind.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// The last packet of a range is copied with the empty chunk when it holds at
// most this many bytes: below it a copy costs less than the system call and
// the extra segment of sending the bytes apart.
constexpr std::uint32_t CopiedTail = 16 * 1024;

enum class ReadOutcome
{
    Complete,
    EndOfFile,
    Error,
};

// pread until `to` is full; regular files may still return short.
ReadOutcome ReadAt(int fd, std::span<std::uint8_t> to, std::uint64_t offset)
{
    while (!to.empty()) {
        const ssize_t got = ::pread(fd, to.data(), to.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadOutcome::Error;
        }
        if (got == 0) {
            return ReadOutcome::EndOfFile;
        }
        to = to.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return ReadOutcome::Complete;
}

} // namespace

std::size_t DownloadStream::BufferCapacity()
{
    return ChunkHeaderSize + CopiedTail + ChunkHeaderSize;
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
    : snapshot(std::move(snapshot)), file(std::move(file)), position(first), end(end)
{
}

std::size_t DownloadStream::WriteError(aus::error_code code, std::span<std::uint8_t> buffer)
{
    PutReplyHeader(buffer, ErrorReplySize);
    buffer[OkOffset] = 0;
    buffer[OkOffset + 1] = static_cast<std::uint8_t>(code);
    return ErrorReplySize;
}

std::size_t DownloadStream::NextPackets(std::span<std::uint8_t> buffer, std::uint32_t chunkSize)
{
    if (position == end) {
        return Finish(buffer.data(), buffer);
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, end - position));
    if (count == end - position && count <= CopiedTail) {
        std::uint8_t* data = PutChunkHeader(buffer.data(), count);
        switch (ReadAt(file.Get(), std::span(data, count), position)) {
        case ReadOutcome::Complete:
            break;
        case ReadOutcome::EndOfFile:
            // Shorter than when it was opened: truncated in place.
            return Fail(aus::error_code::FileChanged, buffer);
        case ReadOutcome::Error:
            return Fail(aus::error_code::FileUnreadable, buffer);
        }
        position = end;
        return Finish(data + count, buffer);
    }
    // The header promises `count` bytes that are not read here: a file cut
    // shorter gets its refusal now, while the reply can still carry one.
    if (!sizeChecked) {
        struct stat status
        {
        };
        if (::fstat(file.Get(), &status) != 0) {
            return Fail(aus::error_code::FileUnreadable, buffer);
        }
        if (static_cast<std::uint64_t>(status.st_size) < position + count) {
            return Fail(aus::error_code::FileChanged, buffer);
        }
    }
    sizeChecked = false;
    PutChunkHeader(buffer.data(), count);
    pending = count;
    return ChunkHeaderSize;
}

void DownloadStream::Sent(std::uint32_t count)
{
    pending -= count;
    position += count;
}

std::size_t DownloadStream::Fail(aus::error_code code, std::span<std::uint8_t> buffer)
{
    state = StreamState::Failed;
    failure = code;
    return WriteError(code, buffer);
}

std::size_t DownloadStream::Finish(std::uint8_t* at, std::span<std::uint8_t> buffer)
{
    at = PutChunkHeader(at, 0);
    state = StreamState::Finished;
    snapshot.reset();
    file = FileDescriptor(-1);
    return static_cast<std::size_t>(at - buffer.data());
}

} // namespace aus::server

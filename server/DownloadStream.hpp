#pragma once

#include "FileDescriptor.hpp"
#include "Request.hpp"
#include "Snapshot.hpp"
#include "aus/ErrorCode.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace aus::server {

// Where a batch left the reply series.
enum class StreamState
{
    More,     // data packets only; call Fill again
    Finished, // the batch ends with the empty chunk
    Failed,   // the batch is one ok=false reply; the series ends with it
};

// The reply series of one download request: the range's data read from the file
// straight into reply packets (header, then pread into the bytes after it), a
// few packets per batch, the empty chunk after the last.
class DownloadStream
{
public:
    // Space for one batch: `chunksPerBatch` data packets and the final empty chunk.
    static std::size_t BatchCapacity(std::uint32_t chunkSize, std::size_t chunksPerBatch);

    // Opens the requested range, or says why it cannot be served. Keeps the
    // snapshot alive while the stream lives.
    static std::variant<aus::error_code, DownloadStream> Open(std::shared_ptr<const Snapshot> snapshot,
                                                              const DownloadRequest& request);

    // The complete ok=false reply carrying `code`.
    static std::size_t WriteError(aus::error_code code, std::span<std::uint8_t> batch);

    // Fills `batch` (of at least BatchCapacity bytes) with the next packets of the
    // series and returns how many bytes it used.
    std::size_t Fill(std::span<std::uint8_t> batch, std::uint32_t chunkSize, std::size_t chunksPerBatch);
    StreamState State() const { return state; }
    std::uint64_t DataBytesRead() const { return position - first; }
    // The code of a Failed series.
    aus::error_code Failure() const { return failure; }

private:
    DownloadStream(std::shared_ptr<const Snapshot> snapshot, FileDescriptor file, std::uint64_t first,
                   std::uint64_t end);

    std::shared_ptr<const Snapshot> snapshot;
    FileDescriptor file;
    std::uint64_t first;
    std::uint64_t position;
    std::uint64_t end;
    StreamState state = StreamState::More;
    aus::error_code failure = aus::error_code::FileUnreadable;
};

} // namespace aus::server

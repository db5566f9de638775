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

// Where the reply series stands.
enum class StreamState
{
    More,     // call NextPackets again once the pending bytes are sent
    Finished, // the empty chunk was the last packet given
    Failed,   // the last packet given was an ok=false reply; the series ends with it
};

// The reply series of one download request. Each data packet's header is
// written here and its bytes go from the file to the socket without passing
// through this process (Pending, File, Position, Sent); the last packet of a
// short range is read into the header's buffer with the empty chunk after it,
// so that a small file costs one write.
class DownloadStream
{
public:
    // Space NextPackets and WriteError need.
    static std::size_t BufferCapacity();

    // Opens the requested range, or says why it cannot be served. Keeps the
    // snapshot alive while the stream lives.
    static std::variant<aus::error_code, DownloadStream> Open(std::shared_ptr<const Snapshot> snapshot,
                                                              const DownloadRequest& request);

    // The complete ok=false reply carrying `code`.
    static std::size_t WriteError(aus::error_code code, std::span<std::uint8_t> buffer);

    // Writes what goes next into `buffer` (of BufferCapacity bytes) and returns
    // its size: the header of a data packet whose bytes are then Pending; the
    // last data packet whole with the empty chunk after it; the empty chunk; or
    // the error reply when the file no longer holds the next chunk.
    std::size_t NextPackets(std::span<std::uint8_t> buffer, std::uint32_t chunkSize);
    // Bytes of the last header given that are still to be sent from File() at Position().
    std::uint32_t Pending() const { return pending; }
    int File() const { return file.Get(); }
    std::uint64_t Position() const { return position; }
    void Sent(std::uint32_t count);
    StreamState State() const { return state; }
    // The code of a Failed series.
    aus::error_code Failure() const { return failure; }

private:
    DownloadStream(std::shared_ptr<const Snapshot> snapshot, FileDescriptor file, std::uint64_t first,
                   std::uint64_t end);

    std::size_t Fail(aus::error_code code, std::span<std::uint8_t> buffer);
    std::size_t Finish(std::uint8_t* at, std::span<std::uint8_t> buffer);

    std::shared_ptr<const Snapshot> snapshot;
    FileDescriptor file;
    std::uint64_t position;
    std::uint64_t end;
    std::uint32_t pending = 0;
    // Open has just seen the file whole: the first header needs no check of its own.
    bool sizeChecked = true;
    StreamState state = StreamState::More;
    aus::error_code failure = aus::error_code::FileUnreadable;
};

} // namespace aus::server

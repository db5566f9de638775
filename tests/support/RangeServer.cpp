/*
 * Serves download requests from files kept in memory. Serve reads each packet, skips hellos,
 * throws on anything but a 25-byte download, logs the request and hands it to Answer. Answer asks
 * the plan for a RangeReply (default when there is no plan), pauses, then sends either a refusal
 * or the chunk series built by SendRange. All writes go through Outgoing, which can keep back the
 * tail of a series' last packet until the next series or a 50 ms quiet spell. The request logs and
 * byte tallies are guarded by the mutex.
 */
#include "support/RangeServer.hpp"

#include "support/WireBytes.hpp"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

// Longest a connection waits for its peer in any one step.
constexpr Milliseconds StepTimeout{30000};

constexpr std::uint8_t UnknownFile = 1;
constexpr std::uint8_t OffsetBeyondEnd = 2;
// The 6-byte header plus the 19-byte body.
constexpr std::size_t DownloadRequestSize = 25;

} // namespace

// The replies of one connection, with the bytes a series held back.
class RangeServer::Outgoing
{
public:
    explicit Outgoing(LoopbackConnection& connection) : connection(connection) {}

    // Writes what was held back and `bytes`, keeping back their last `holdBack` bytes.
    void Send(Bytes bytes, std::size_t holdBack = 0)
    {
        // Held bytes go in front, so they leave before anything new.
        bytes.insert(bytes.begin(), held.begin(), held.end());
        // Only new bytes can be kept, so older held bytes are never held twice: with 3 held, 10
        // new and holdBack 20, the 3 old bytes are sent and the 10 new ones are held.
        const std::size_t keep = std::min(holdBack, bytes.size() - held.size());
        held.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
        bytes.resize(bytes.size() - keep);
        connection.Send(bytes, StepTimeout);
    }
    // Writes what was held back unless a request comes within `wait`.
    void FlushUnlessAsked(Milliseconds wait)
    {
        // If the peer sends nothing within `wait`, the held bytes go out alone.
        if (!held.empty() && !connection.WaitReadable(-1, wait).here) {
            Send({});
        }
    }

    LoopbackConnection& connection;

private:
    Bytes held;
};

RangeServer::RangeServer(std::map<std::uint16_t, Bytes> files, std::size_t chunkSize, RangePlan plan)
    : files(std::move(files)), chunkSize(chunkSize), plan(std::move(plan)),
      loop([this](LoopbackConnection& connection) { Serve(connection); })
{
}

RangeServer::~RangeServer()
{
    loop.Stop();
}

std::vector<RangeRequest> RangeServer::Requests() const
{
    std::lock_guard lock(mutex);
    return requests;
}

std::uint64_t RangeServer::DataBytesSent() const
{
    std::lock_guard lock(mutex);
    return dataBytesSent;
}

std::vector<RangeRequest> RangeServer::Completed() const
{
    std::lock_guard lock(mutex);
    return completed;
}

std::size_t RangeServer::RequestsAhead() const
{
    std::lock_guard lock(mutex);
    return requestsAhead;
}

void RangeServer::Serve(LoopbackConnection& connection)
{
    Outgoing outgoing(connection);
    for (;;) {
        // Flushing before the blocking read is what gives held bytes their 50 ms chance to join
        // the next series.
        outgoing.FlushUnlessAsked(Milliseconds(50));
        const Bytes packet = connection.ReadPacket(StepTimeout);
        const auto kind = packet[5];
        if (kind == HelloKind) {
            continue;
        }
        // Throwing ends this connection's loop.
        if (kind != DownloadKind || packet.size() != DownloadRequestSize) {
            throw std::runtime_error("unexpected request of kind " + std::to_string(kind));
        }
        const RangeRequest request{connection.Index(),
                                   static_cast<std::uint16_t>(ReadLittleEndian(packet, 7, 2)),
                                   ReadLittleEndian(packet, 9, 8), ReadLittleEndian(packet, 17, 8), packet};
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        Answer(outgoing, request);
        // A planned hang-up closes the connection, and then the loop stops.
        if (connection.Closed()) {
            return;
        }
    }
}

void RangeServer::Answer(Outgoing& outgoing, const RangeRequest& request)
{
    auto& connection = outgoing.connection;
    const RangeReply reply = plan ? plan(request) : RangeReply{};
    connection.Pause(reply.delay);
    const auto file = files.find(request.index);
    // A planned fail code overrides both file checks; the file is dereferenced only when it was
    // found.
    std::optional<std::uint8_t> failCode = reply.failCode;
    if (!failCode && file == files.end()) {
        failCode = UnknownFile;
    } else if (!failCode && request.offset > file->second.size()) {
        failCode = OffsetBeyondEnd;
    }
    if (failCode) {
        // A refusal is the series' only packet, so the check comes before it goes out.
        NoteRequestAhead(connection);
        outgoing.Send(RefusalReply(*failCode, reply.flags, reply.kind), reply.holdBack);
        return;
    }
    if (!SendRange(outgoing, request, reply)) {
        connection.Close();
    }
}

// A peer that waits for each reply to end cannot have sent its next request
// before the last packet of the reply goes out.
void RangeServer::NoteRequestAhead(LoopbackConnection& connection)
{
    // A zero wait sees only bytes already here.
    if (connection.WaitReadable(-1, Milliseconds(0)).here) {
        std::lock_guard lock(mutex);
        ++requestsAhead;
    }
}

bool RangeServer::SendRange(Outgoing& outgoing, const RangeRequest& request, const RangeReply& reply)
{
    const auto& data = files.at(request.index);
    // Length 0 means to the end, and the end is clipped to the file's size; since Answer refuses
    // offsets past the size, position never exceeds end.
    const std::uint64_t end = request.length == 0
                                  ? data.size()
                                  : std::min<std::uint64_t>(data.size(), request.offset + request.length);
    std::uint64_t position = request.offset;
    std::uint64_t extra = reply.extraBytes;
    // With chunkSize 4, a 6-byte range and 3 extra bytes, the chunks hold 4 file bytes, then 2
    // file and 2 extra, then 1 extra, then none, which ends the series.
    for (std::size_t chunks = 0;; ++chunks) {
        // The test runs before each chunk, so 0 hangs up before any data and 2 after two chunks.
        if (reply.closeAfterChunks && chunks == *reply.closeAfterChunks) {
            return false;
        }
        const std::uint64_t fromFile = std::min<std::uint64_t>(chunkSize, end - position);
        const std::uint64_t fromExtra = std::min<std::uint64_t>(chunkSize - fromFile, extra);
        Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(position),
                    data.begin() + static_cast<std::ptrdiff_t>(position + fromFile));
        // Extra bytes are filled with 0xEE after the file's bytes.
        chunk.insert(chunk.end(), fromExtra, 0xEE);
        if (chunk.empty()) {
            NoteRequestAhead(outgoing.connection);
        }
        // Only the final empty chunk's packet is subject to holdBack.
        outgoing.Send(DataReply(chunk, reply.flags, reply.kind), chunk.empty() ? reply.holdBack : 0);
        position += fromFile;
        extra -= fromExtra;
        std::lock_guard lock(mutex);
        // The count includes the filler bytes.
        dataBytesSent += chunk.size();
        if (chunk.empty()) {
            completed.push_back(request);
            return true;
        }
    }
}

} // namespace testsupport

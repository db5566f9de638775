#pragma once

// A loopback update server for download tests: it holds files in memory and
// answers download requests with byte ranges of them, in chunks, ended by the
// empty chunk. A plan makes it refuse, stall, send the wrong packet, over-send
// or hang up per request. It records every request. Every wait is bounded and
// the destructor stops all threads.

#include "support/LoopbackServer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RangeRequest
{
    std::size_t connection = 0;
    std::uint16_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The whole request packet as it came off the wire.
    std::vector<std::uint8_t> raw;
};

// What the server does with one request; the default serves it plainly.
struct RangeReply
{
    // Waited before the first reply.
    std::chrono::milliseconds delay{0};
    // Answer ok false with this code instead of data.
    std::optional<std::uint8_t> failCode;
    // Data bytes sent past the end of the range before the empty chunk.
    std::uint64_t extraBytes = 0;
    // Header of every reply of the series.
    std::uint8_t flags = 0x01;
    std::uint8_t kind = 11;
    // Hang up after this many data chunks instead of finishing.
    std::optional<std::size_t> closeAfterChunks;
    // The last bytes of the series' final packet (at most all of it) are held
    // back and written in one piece with the first bytes of the next series
    // on the connection, or alone when no request follows within 50 ms: the
    // peer's reads then end inside a packet and run into the next reply.
    std::size_t holdBack = 0;
};

using RangePlan = std::function<RangeReply(const RangeRequest&)>;

class RangeServer
{
public:
    // Files by index; replies carry at most `chunkSize` data bytes each.
    explicit RangeServer(std::map<std::uint16_t, std::vector<std::uint8_t>> files,
                         std::size_t chunkSize = 32768, RangePlan plan = {});
    ~RangeServer();
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    std::uint16_t Port() const { return loop.Port(); }
    std::string PortText() const { return loop.PortText(); }

    std::size_t ConnectionCount() const { return loop.ConnectionCount(); }
    std::vector<RangeRequest> Requests() const;
    // Data bytes handed to the system in successful chunks, over all connections.
    std::uint64_t DataBytesSent() const;
    // Requests in the order their series were fully sent.
    std::vector<RangeRequest> Completed() const;
    // Requests that had arrived before the replies to the one ahead of them
    // were all sent: the peer asked without waiting.
    std::size_t RequestsAhead() const;
    // Texts of connections that ended in an error other than the peer closing.
    std::vector<std::string> Failures() const { return loop.Failures(); }

private:
    class Outgoing;

    void Serve(LoopbackConnection& connection);
    // Answers one download request as its reply plan says.
    void Answer(Outgoing& outgoing, const RangeRequest& request);
    // The series of data replies; false when the plan hangs up midway.
    bool SendRange(Outgoing& outgoing, const RangeRequest& request, const RangeReply& reply);
    void NoteRequestAhead(LoopbackConnection& connection);

    std::map<std::uint16_t, std::vector<std::uint8_t>> files;
    std::size_t chunkSize;
    RangePlan plan;

    mutable std::mutex mutex;
    std::vector<RangeRequest> requests;
    std::vector<RangeRequest> completed;
    std::uint64_t dataBytesSent = 0;
    std::size_t requestsAhead = 0;

    // Last, so that its threads stop before the state they use goes.
    LoopbackServer loop;
};

} // namespace testsupport

#pragma once

// A loopback update server for download tests: it holds files in memory and
// answers download requests with byte ranges of them, in chunks, ended by the
// empty chunk. Hooks make it refuse, stall, send the wrong packet, over-send or
// hang up per request. It counts connections and records every request. Every
// wait is bounded and the destructor stops all threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

    std::uint16_t Port() const { return port; }
    std::string PortText() const { return std::to_string(port); }

    std::size_t ConnectionCount() const;
    std::vector<RangeRequest> Requests() const;
    // Data bytes handed to the system in successful chunks, over all connections.
    std::uint64_t DataBytesSent() const;
    // Requests in the order their series were fully sent.
    std::vector<RangeRequest> Completed() const;
    // Texts of connections that ended in an error other than the peer closing.
    std::vector<std::string> Failures() const;

private:
    class Connection;

    void AcceptLoop();
    void Serve(int socket, std::size_t index);

    std::map<std::uint16_t, std::vector<std::uint8_t>> files;
    std::size_t chunkSize;
    RangePlan plan;
    int listener = -1;
    int stopEvent = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::size_t connections = 0;
    std::vector<RangeRequest> requests;
    std::vector<RangeRequest> completed;
    std::vector<std::string> failures;
    std::uint64_t dataBytesSent = 0;
    std::vector<std::thread> connectionThreads;

    std::thread acceptThread;
};

} // namespace testsupport

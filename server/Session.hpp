#pragma once

#include "ConnectionManager.hpp"
#include "DownloadStream.hpp"
#include "Metrics.hpp"
#include "Request.hpp"
#include "SnapshotStore.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aus::server {

struct SessionLimits
{
    std::uint32_t chunkSize = 32 * 1024;
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds writeTimeout{30000};
    // Bytes per second; 0: no floor.
    std::uint32_t minDownloadRate = 0;
    // Applied once a PROXY header names the terminal.
    std::size_t maxConnectionsPerPeer = 256;
};

enum class ProxyHeaderMode
{
    None,
    // The peer is a trusted balancer: the connection starts with a PROXY header.
    Required,
};

// One launcher connection: the hello, then requests strictly one at a time,
// each answered in full before the next is handled. Every handler runs on the
// socket's strand.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(boost::asio::ip::tcp::socket socket, const SessionLimits& limits, const SnapshotStore& snapshots,
            ConnectionManager& manager, Metrics& metrics,
            ProxyHeaderMode proxyHeader = ProxyHeaderMode::None);

    void Start();
    // Safe from any thread.
    void Stop(StopMode mode);

private:
    enum class LogLine
    {
        Write,
        // A balancer's health check that sent nothing after its header.
        Skip,
    };

    void ReadProxyHeader(std::size_t bytes);
    void OnProxyHeader(const boost::system::error_code& error);
    void RefuseProxied(std::string reason);
    void ReadHeader();
    // Moves the next `count` bytes the peer sent into `request` at `at`, from
    // what an earlier read already holds or from the socket; then calls `then`.
    void ReadRequestBytes(std::size_t at, std::size_t count,
                          void (Session::*then)(const boost::system::error_code&));
    void OnHeader(const boost::system::error_code& error);
    void OnBody(const boost::system::error_code& error);
    void Handle(const Request& request);
    void SendFileList();
    void SendBlockDigests(const BlockDigestsRequest& request);
    void StartDownload(const DownloadRequest& request);
    // Sends the download reply while the socket takes it, then waits for room.
    void SendDownload();
    bool SendPackets();
    bool SendFileBytes();
    bool Counted(ssize_t put);
    void WaitForRoom();
    void DownloadDone();
    // Writes a reply held in memory, whole.
    void WriteReply(std::span<const std::uint8_t> bytes);
    void WriteMore();
    void OnWritten(const boost::system::error_code& error, std::size_t bytes);
    void RequestDone();

    // One deadline at a time: the read of a request or one write.
    void ArmTimer(std::chrono::milliseconds timeout, const char* reason);
    void ArmTimerAt(std::chrono::steady_clock::time_point deadline, const char* reason);
    void DisarmTimer();
    void OnReadError(const boost::system::error_code& error);
    void Finish(std::string reason, LogLine logLine = LogLine::Write);

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    const SessionLimits& limits;
    const SnapshotStore& snapshots;
    ConnectionManager& manager;
    Metrics& metrics;
    ProxyHeaderMode proxyHeader;
    // The PROXY header while it is read.
    std::vector<std::uint8_t> proxyBytes;
    bool healthCheck = false;

    std::array<std::uint8_t, MaxRequestLength + 4> request{};
    std::uint32_t requestLength = 0;
    // What the socket gave beyond the request under way: a launcher sends
    // many requests at once, and one read takes them all.
    std::array<std::uint8_t, 1024> input{};
    std::size_t inputBegin = 0;
    std::size_t inputEnd = 0;
    // Whether the time-out of the request under way runs: it starts with the
    // first wait for its bytes, so a request already read costs no timer.
    bool requestTimerArmed = false;
    std::optional<DownloadStream> download;
    // When the download reply began, and bytesSent then: the floor rate
    // counts from there.
    std::chrono::steady_clock::time_point downloadStarted;
    std::uint64_t bytesBeforeDownload = 0;
    // Packets of the download reply, or its refusal, while they are sent.
    std::unique_ptr<std::uint8_t[]> packets;
    std::size_t packetsSize = 0;
    std::size_t packetsSent = 0;
    // Keeps the shared reply (a file list or block digests) alive while it is written.
    std::shared_ptr<const network::protocol::Buffer> listReply;
    // Block digests this connection was answered, held against BlockDigestBudget.
    std::uint64_t blockDigestsAnswered = 0;
    // What WriteReply has still to write.
    std::span<const std::uint8_t> reply;

    std::uint64_t timerGeneration = 0;
    bool helloSeen = false;
    bool busy = false;
    bool stopping = false;
    bool finished = false;

    std::string peer;
    std::string helloVersion = "none";
    std::uint64_t requests = 0;
    std::uint64_t bytesSent = 0;
    std::chrono::steady_clock::time_point started;
};

} // namespace aus::server

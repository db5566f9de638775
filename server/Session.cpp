/*
 * Serves one launcher connection from accept to close. When a PROXY header is required it is read
 * and checked first, and then the per-peer limit is applied. After that, requests go round a loop:
 * ReadHeader, ReadRequestBytes, OnHeader, OnBody, then Handle, and each reply ends in RequestDone,
 * which reads the next header. Replies held in memory (a file list, block digests, a download
 * refusal) go through WriteReply and async writes. A download goes through non-blocking send and
 * sendfile calls that wait for write readiness when the socket is full. One timer, guarded by
 * timerGeneration, bounds each wait, and Finish is the one place where the connection ends and
 * leaves the manager.
 */
#include "Session.hpp"

#include "BlockDigestReply.hpp"
#include "Log.hpp"
#include "Network/Protocol/LittleEndian.hpp"
#include "ProxyHeader.hpp"
#include "aus/PacketKind.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <tuple>
#include <utility>

namespace aus::server {

namespace {

std::string Describe(const boost::asio::ip::tcp::endpoint& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

// For example, version 1.4.12 becomes "1.4.12".
std::string Describe(const aus::Version& version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.revision);
}

} // namespace

Session::Session(boost::asio::ip::tcp::socket socket, const SessionLimits& limits,
                 const SnapshotStore& snapshots, ConnectionManager& manager, Metrics& metrics,
                 ProxyHeaderMode proxyHeader)
    : socket(std::move(socket)), timer(this->socket.get_executor()), limits(limits), snapshots(snapshots),
      manager(manager), metrics(metrics), proxyHeader(proxyHeader), started(std::chrono::steady_clock::now())
{
    // The peer may already be gone by now; the session still runs and is logged as "unknown peer".
    boost::system::error_code error;
    const auto endpoint = this->socket.remote_endpoint(error);
    peer = error ? std::string("unknown peer") : Describe(endpoint);
}

void Session::Start()
{
    // The set-up and the first read run on the socket's executor, like every later handler; the
    // captured shared pointer keeps the session alive until they run.
    boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        // Small replies (an error, the end of a range) must not wait for an ACK.
        self->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        // The download reply is sent with system calls of our own, which must not block.
        self->socket.native_non_blocking(true, ignored);
        if (self->proxyHeader == ProxyHeaderMode::Required) {
            // The header, like a request, must arrive whole within the time-out.
            self->ArmTimer(self->limits.idleTimeout, "PROXY header time-out");
            // Reads the shortest possible header first; OnProxyHeader asks for exactly as many
            // more bytes as the parser says are missing.
            self->ReadProxyHeader(MinProxyHeaderLength);
        } else {
            self->ReadHeader();
        }
    });
}

void Session::ReadProxyHeader(std::size_t bytes)
{
    // Appends to what was already read, and async_read fills exactly `bytes`, so no byte beyond
    // what the parser asked for is taken from the socket.
    const std::size_t had = proxyBytes.size();
    proxyBytes.resize(had + bytes);
    boost::asio::async_read(socket, boost::asio::buffer(proxyBytes.data() + had, bytes),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                self->OnProxyHeader(error);
                            });
}

void Session::OnProxyHeader(const boost::system::error_code& error)
{
    // The time-out or a Stop may have ended the session while this read was pending.
    if (finished) {
        return;
    }
    if (error) {
        RefuseProxied("PROXY header cut off: " +
                      (error == boost::asio::error::eof ? std::string("client closed") : error.message()));
        return;
    }
    const ProxyParse parse = ParseProxyHeader(proxyBytes);
    switch (parse.state) {
    case ProxyParseState::NeedMore:
        ReadProxyHeader(parse.missing);
        return;
    case ProxyParseState::Malformed:
        RefuseProxied("PROXY header refused: " + parse.error);
        return;
    case ProxyParseState::Complete:
        break;
    }
    // Once the header is complete its time-out and its buffer are no longer needed; ReadHeader
    // arms the request's own time-out later.
    DisarmTimer();
    proxyBytes = {};
    boost::system::error_code ignored;
    auto terminal = socket.remote_endpoint(ignored);
    // A LOCAL command marks a balancer's health check, whose quiet end OnReadError does not log.
    healthCheck = parse.command == ProxyCommand::Local;
    // With a source address the client, not the balancer, is counted and logged: the peer becomes
    // "client via balancer".
    if (parse.source) {
        terminal = *parse.source;
        peer = Describe(terminal) + " via " + peer;
    }
    const std::string peerKey = PeerKey(terminal.address());
    // In this file the per-peer count is applied only here, once the terminal's address is known.
    if (!manager.CountAs(shared_from_this(), peerKey, limits.maxConnectionsPerPeer)) {
        metrics.ConnectionRefused(Refusal::MaxConnectionsPerPeer);
        Finish("refused, " + std::to_string(limits.maxConnectionsPerPeer) + " connections from " + peerKey +
               " open (--max-connections-per-peer)");
        return;
    }
    ReadHeader();
}

void Session::RefuseProxied(std::string reason)
{
    metrics.ConnectionRefused(Refusal::ProxyHeader);
    Finish(std::move(reason));
}

void Session::Stop(StopMode mode)
{
    // Posted so the flags are touched only on the session's executor. AfterRequest ends an idle
    // session at once; a busy one finishes its reply, and then ReadHeader sees `stopping`.
    boost::asio::post(socket.get_executor(), [self = shared_from_this(), mode] {
        switch (mode) {
        case StopMode::AfterRequest:
            self->stopping = true;
            if (!self->busy) {
                self->Finish("server stopping");
            }
            return;
        case StopMode::Now:
            self->Finish("server stopped before the request was done");
            return;
        }
    });
}

void Session::ReadHeader()
{
    if (finished) {
        return;
    }
    if (stopping) {
        Finish("server stopping");
        return;
    }
    // Cleared so that the next request's first wait for bytes arms a fresh idle time-out.
    requestTimerArmed = false;
    ReadRequestBytes(0, network::protocol::HeaderSize, &Session::OnHeader);
}

void Session::ReadRequestBytes(std::size_t at, std::size_t count,
                               void (Session::*then)(const boost::system::error_code&))
{
    // The request is served from `input` when enough is buffered; otherwise what is left moves to
    // the front, one read fills the free tail, and the call repeats.
    const std::size_t buffered = inputEnd - inputBegin;
    if (buffered >= count) {
        std::memcpy(request.data() + at, input.data() + inputBegin, count);
        inputBegin += count;
        // A drained buffer starts again at 0, so the next read gets all 1024 bytes of room.
        if (inputBegin == inputEnd) {
            inputBegin = inputEnd = 0;
        }
        (this->*then)({});
        return;
    }
    // A request always fits once what is left moves to the front.
    static_assert(std::tuple_size_v<decltype(input)> >= std::tuple_size_v<decltype(request)>);
    std::memmove(input.data(), input.data() + inputBegin, buffered);
    inputBegin = 0;
    inputEnd = buffered;
    // Armed once per request, at its first wait, so a slow trickle of bytes cannot restart the
    // deadline.
    if (!requestTimerArmed) {
        // The whole request, not each byte of it, has to arrive within the time-out.
        ArmTimer(limits.idleTimeout, "idle time-out");
        requestTimerArmed = true;
    }
    socket.async_read_some(boost::asio::buffer(input.data() + inputEnd, input.size() - inputEnd),
                           [self = shared_from_this(), at, count,
                            then](const boost::system::error_code& error, std::size_t bytes) {
                               if (self->finished) {
                                   return;
                               }
                               if (error) {
                                   self->OnReadError(error);
                                   return;
                               }
                               self->inputEnd += bytes;
                               // Re-enters with the larger buffer. Bytes beyond this request stay
                               // in `input` for the ones after it.
                               self->ReadRequestBytes(at, count, then);
                           });
}

void Session::OnHeader(const boost::system::error_code& error)
{
    if (finished) {
        return;
    }
    if (error) {
        OnReadError(error);
        return;
    }
    // CheckRequestLength throws MalformedRequest for a length it refuses, before any body is read
    // into the fixed-size `request`.
    requestLength = network::protocol::ReadLength(request);
    try {
        CheckRequestLength(requestLength);
    } catch (const MalformedRequest& malformed) {
        // The first bytes of a connection that look like a PROXY header, on a listener that
        // expects none, are counted as a PROXY refusal, not as a malformed request.
        if (requests == 0 && !helloSeen && proxyHeader == ProxyHeaderMode::None &&
            StartsLikeProxyHeader(request)) {
            metrics.ConnectionRefused(Refusal::ProxyHeader);
            Finish("PROXY header refused: from an address not named in --proxy-from");
            return;
        }
        metrics.RequestMalformed();
        Finish(std::string("malformed request: ") + malformed.what());
        return;
    }
    ReadRequestBytes(network::protocol::HeaderSize, requestLength - 2, &Session::OnBody);
}

void Session::OnBody(const boost::system::error_code& error)
{
    if (finished) {
        return;
    }
    if (error) {
        OnReadError(error);
        return;
    }
    // Only a request that had to wait for bytes armed a timer; one read wholly from the buffer has
    // none to cancel.
    if (std::exchange(requestTimerArmed, false)) {
        DisarmTimer();
    }
    // Any exception here ends the connection. Parse and protocol errors are counted as malformed;
    // anything else is logged as internal.
    try {
        Handle(ParseRequest(std::span(request.data(), requestLength + network::protocol::LengthFieldSize)));
    } catch (const MalformedRequest& malformed) {
        metrics.RequestMalformed();
        Finish(std::string("malformed request: ") + malformed.what());
    } catch (const std::exception& failure) {
        Finish(std::string("internal error: ") + failure.what());
    }
}

void Session::Handle(const Request& parsed)
{
    // The hello gets no reply and is not counted in `requests`; it only records the version for
    // the log and the metrics, and the next header is read at once.
    if (const auto* hello = std::get_if<HelloRequest>(&parsed)) {
        if (helloSeen) {
            throw MalformedRequest("second hello");
        }
        helloSeen = true;
        helloVersion = Describe(hello->version);
        metrics.RequestServed(static_cast<std::uint8_t>(aus::PacketKind::Hello));
        metrics.LauncherSeen(helloVersion);
        ReadHeader();
        return;
    }
    if (!helloSeen) {
        // Thrown into OnBody's handler, which ends the connection as malformed.
        throw MalformedRequest("request before the hello");
    }
    // A server that did not offer them knows no such request, like an older one.
    if (std::holds_alternative<BlockDigestsRequest>(parsed) && !snapshots.Current()->OffersBlockDigests()) {
        throw MalformedRequest("unknown kind " +
                               std::to_string(static_cast<int>(aus::PacketKind::BlockDigests)));
    }
    ++requests;
    // While busy, Stop with AfterRequest lets the reply finish; RequestDone clears it.
    busy = true;
    // Counted by the raw kind byte of the request.
    metrics.RequestServed(request[network::protocol::KindOffset]);
    if (std::holds_alternative<FileListRequest>(parsed)) {
        SendFileList();
    } else if (const auto* digests = std::get_if<BlockDigestsRequest>(&parsed)) {
        SendBlockDigests(*digests);
    } else {
        StartDownload(std::get<DownloadRequest>(parsed));
    }
}

void Session::SendFileList()
{
    // Holding the shared reply keeps its bytes alive even if a reload replaces the current
    // snapshot while they are being written.
    listReply = snapshots.Current()->ListReply();
    metrics.Replied(static_cast<std::uint8_t>(aus::PacketKind::FileList), std::nullopt);
    WriteReply(*listReply);
}

void Session::SendBlockDigests(const BlockDigestsRequest& wanted)
{
    const auto snapshot = snapshots.Current();
    // Once the count reaches the snapshot's budget, the connection ends without a reply.
    if (blockDigestsAnswered >= BlockDigestBudget(*snapshot)) {
        Finish("block digests beyond this connection's budget: " + std::to_string(blockDigestsAnswered) +
               " blocks answered");
        return;
    }
    // Held like the file list until written.
    listReply = AnswerBlockDigests(*snapshot, wanted, blockDigestsAnswered);
    // The ok byte follows the header; a refusal's code follows it.
    const auto& reply = *listReply;
    // A non-zero ok byte is counted as a success; otherwise the byte after it is counted as the
    // refusal's error code.
    metrics.Replied(
        static_cast<std::uint8_t>(aus::PacketKind::BlockDigests),
        reply[network::protocol::HeaderSize] != 0
            ? std::nullopt
            : std::optional(static_cast<aus::error_code>(reply[network::protocol::HeaderSize + 1])));
    WriteReply(*listReply);
}

void Session::StartDownload(const DownloadRequest& wanted)
{
    // The buffer is left uninitialised. Every path writes to it before sending, and RequestDone
    // frees it.
    packets = std::make_unique_for_overwrite<std::uint8_t[]>(DownloadStream::BufferCapacity());
    auto opened = DownloadStream::Open(snapshots.Current(), wanted);
    // A refusal goes out like any in-memory reply, through WriteReply, not through the sendfile
    // path.
    if (const auto* code = std::get_if<aus::error_code>(&opened)) {
        metrics.Replied(static_cast<std::uint8_t>(aus::PacketKind::Download), *code);
        const std::size_t size =
            DownloadStream::WriteError(*code, std::span(packets.get(), DownloadStream::BufferCapacity()));
        WriteReply(std::span<const std::uint8_t>(packets.get(), size));
        return;
    }
    download.emplace(std::move(std::get<DownloadStream>(opened)));
    downloadStarted = std::chrono::steady_clock::now();
    // The floor rate in WaitForRoom counts only bytes of this download, from this moment on.
    bytesBeforeDownload = bytesSent;
    packetsSize = packetsSent = 0;
    SendDownload();
}

void Session::SendDownload()
{
    // One connection whose client keeps up must not hold the thread from the others.
    constexpr std::uint64_t TurnBytes = 1024 * 1024;
    // For example, with bytesSent at 5,000,000 this turn ends once 6,048,576 is reached. The loop
    // then posts itself and returns so other handlers can run; the check comes before each send,
    // so a turn may overshoot by one send.
    const std::uint64_t turnEnd = bytesSent + TurnBytes;
    for (;;) {
        if (finished) {
            return;
        }
        if (bytesSent >= turnEnd) {
            boost::asio::post(socket.get_executor(), [self = shared_from_this()] { self->SendDownload(); });
            return;
        }
        // Order of work: unsent packet bytes first, then the file bytes they announce, then the
        // next packets, and finally the end of the reply.
        if (packetsSent < packetsSize) {
            if (!SendPackets()) {
                return;
            }
        } else if (download->Pending() > 0) {
            if (!SendFileBytes()) {
                return;
            }
        } else if (download->State() == StreamState::More) {
            packetsSize = download->NextPackets(std::span(packets.get(), DownloadStream::BufferCapacity()),
                                                limits.chunkSize);
            packetsSent = 0;
        } else {
            // Reached when the stream is no longer More and nothing is pending, whether it ended
            // well or failed.
            DownloadDone();
            return;
        }
    }
}

// Each returns true when it sent something, false when it waits or the connection ended.
bool Session::SendPackets()
{
    // The header joins the file bytes after it in one segment.
    const int more = download->Pending() > 0 ? MSG_MORE : 0;
    // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of SIGPIPE.
    const ssize_t put = ::send(socket.native_handle(), packets.get() + packetsSent, packetsSize - packetsSent,
                               MSG_DONTWAIT | MSG_NOSIGNAL | more);
    if (!Counted(put)) {
        return false;
    }
    packetsSent += static_cast<std::size_t>(put);
    return true;
}

bool Session::SendFileBytes()
{
    // sendfile advances this local copy, not the file's offset; the stream learns the progress
    // through Sent.
    auto offset = static_cast<off_t>(download->Position());
    const ssize_t put = ::sendfile(socket.native_handle(), download->File(), &offset, download->Pending());
    // Zero with bytes still pending means the file ended before the size its header announced.
    if (put == 0) {
        // Cut after its header went out: no reply can tell the client any more.
        Finish("file shrank while its chunk was sent");
        return false;
    }
    if (!Counted(put)) {
        return false;
    }
    download->Sent(static_cast<std::uint32_t>(put));
    return true;
}

// What a send or sendfile returned: bytes that went out are counted; a full
// socket waits for room, any other error ends the connection.
bool Session::Counted(ssize_t put)
{
    if (put < 0) {
        // EINTR is treated like a full socket: the wait for room retries the send.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            WaitForRoom();
        } else {
            Finish(std::string("write: ") + std::strerror(errno));
        }
        return false;
    }
    bytesSent += static_cast<std::uint64_t>(put);
    metrics.BytesSent(static_cast<std::size_t>(put));
    return true;
}

void Session::WaitForRoom()
{
    // Example of the floor: a rate of 100,000 B/s, a 30 s time-out and 1,000,000 bytes taken give
    // downloadStarted + 40 s. At start + 35 s the plain time-out would be start + 65 s, so the
    // earlier floor is armed.
    const auto timeOut = std::chrono::steady_clock::now() + limits.writeTimeout;
    if (limits.minDownloadRate == 0) {
        ArmTimerAt(timeOut, "write time-out");
    } else {
        // A client that takes a few bytes just within the time-out would keep
        // its slot and file as long as it liked: the reply as a whole must go
        // at the floor rate too, counting what is on offer now.
        const std::uint64_t taken =
            bytesSent - bytesBeforeDownload + (packetsSize - packetsSent) + download->Pending();
        const auto floor =
            downloadStarted + limits.writeTimeout +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(taken) / limits.minDownloadRate));
        if (floor < timeOut) {
            ArmTimerAt(floor, "download slower than --min-download-rate");
        } else {
            ArmTimerAt(timeOut, "write time-out");
        }
    }
    // Each wait re-arms the single timer, and the generation in ArmTimerAt voids the previous
    // deadline. A new turn starts when the socket can take bytes again.
    socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                          if (self->finished) {
                              return;
                          }
                          if (error) {
                              self->Finish("write: " + error.message());
                              return;
                          }
                          self->SendDownload();
                      });
}

void Session::DownloadDone()
{
    DisarmTimer();
    // Its header is already out, so the client cannot be told of a failure mid-range. The failure
    // is counted and logged, and the connection goes on to the next request.
    if (download->State() == StreamState::Failed) {
        metrics.Replied(static_cast<std::uint8_t>(aus::PacketKind::Download), download->Failure());
        Log("connection " + peer +
            ": download failed mid-range: " + std::string(aus::Describe(download->Failure())));
    } else {
        metrics.Replied(static_cast<std::uint8_t>(aus::PacketKind::Download), std::nullopt);
    }
    RequestDone();
}

// The write time-out times each wait for the client to take bytes, not the
// whole reply: a client on a slow link gets a list of any size.
void Session::WriteReply(std::span<const std::uint8_t> bytes)
{
    // The span owns nothing. listReply or packets must hold the bytes until RequestDone.
    reply = bytes;
    WriteMore();
}

void Session::WriteMore()
{
    ArmTimer(limits.writeTimeout, "write time-out");
    socket.async_write_some(
        boost::asio::buffer(reply.data(), reply.size()),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            self->OnWritten(error, bytes);
        });
}

void Session::OnWritten(const boost::system::error_code& error, std::size_t bytes)
{
    if (finished) {
        return;
    }
    // Bytes are counted before the error check, so a partly completed write still shows in the
    // totals.
    DisarmTimer();
    bytesSent += bytes;
    metrics.BytesSent(bytes);
    if (error) {
        Finish("write: " + error.message());
        return;
    }
    reply = reply.subspan(bytes);
    if (!reply.empty()) {
        WriteMore();
        return;
    }
    RequestDone();
}

void Session::RequestDone()
{
    // Clearing all per-request state here means ReadHeader's check of `stopping` is where a
    // deferred Stop takes effect.
    busy = false;
    download.reset();
    listReply.reset();
    // Idle connections hold no packet memory.
    packets.reset();
    ReadHeader();
}

void Session::ArmTimer(std::chrono::milliseconds timeout, const char* reason)
{
    ArmTimerAt(std::chrono::steady_clock::now() + timeout, reason);
}

void Session::ArmTimerAt(std::chrono::steady_clock::time_point deadline, const char* reason)
{
    // Each arm bumps the generation. A handler from an earlier arm, even one whose expiry was
    // already queued when it was replaced, sees a stale number and does nothing; an aborted wait
    // is ignored by the error check.
    const std::uint64_t generation = ++timerGeneration;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), generation, reason](const boost::system::error_code& error) {
        if (!error && generation == self->timerGeneration) {
            self->Finish(reason);
        }
    });
}

void Session::DisarmTimer()
{
    // The bump voids a handler that has already fired but not yet run, which cancel alone cannot
    // stop.
    ++timerGeneration;
    timer.cancel();
}

void Session::OnReadError(const boost::system::error_code& error)
{
    // A balancer's health check connects, sends its header and leaves; a line
    // for each would bury the launchers' lines.
    const LogLine logLine = healthCheck && !helloSeen ? LogLine::Skip : LogLine::Write;
    if (error == boost::asio::error::eof) {
        Finish("client closed", logLine);
        return;
    }
    Finish("read: " + error.message(), logLine);
}

void Session::Finish(std::string reason, LogLine logLine)
{
    // Finish runs at most once. `finished` is set before the socket closes, so the handlers of
    // aborted reads, writes and waits return at their first check.
    if (finished) {
        return;
    }
    finished = true;
    ++timerGeneration;
    timer.cancel();
    boost::system::error_code ignored;
    // Closing here also ends a pending async_wait or read, and resetting the download releases the
    // stream and whatever it holds.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    download.reset();
    if (logLine == LogLine::Skip) {
        // The manager lets go last; the shared pointer taken here keeps the session alive through
        // the call.
        manager.Remove(shared_from_this());
        return;
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    // Three decimals, so a 2.5 s connection is logged as "2.500 s".
    std::snprintf(duration, sizeof duration, "%.3f s", seconds);
    Log("connection " + peer + ": hello " + helloVersion + ", " + std::to_string(requests) + " requests, " +
        std::to_string(bytesSent) + " bytes sent, " + duration + ", ended: " + reason);
    manager.Remove(shared_from_this());
}

} // namespace aus::server

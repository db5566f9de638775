#include "support/ScriptedServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const std::string& step)
{
    throw std::system_error(errno, std::generic_category(), step);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

std::uint32_t ReadUint32(const Bytes& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

template <typename T>
void AppendLittleEndian(Bytes& bytes, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

void AppendUint16(Bytes& bytes, std::uint16_t value)
{
    AppendLittleEndian(bytes, value);
}

void AppendUint32(Bytes& bytes, std::uint32_t value)
{
    AppendLittleEndian(bytes, value);
}

void AppendUint64(Bytes& bytes, std::uint64_t value)
{
    AppendLittleEndian(bytes, value);
}

Bytes MakePacket(std::uint8_t flags, std::uint8_t kind, const Bytes& body)
{
    Bytes packet;
    AppendUint32(packet, static_cast<std::uint32_t>(body.size() + 2));
    packet.push_back(flags);
    packet.push_back(kind);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes Concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// ---------------------------------------------------------------------------

ScriptedConnection::ScriptedConnection(int socket, std::size_t index, ScriptedServer& server)
    : socket(socket), index(index), server(server)
{
}

ScriptedConnection::~ScriptedConnection()
{
    if (socket >= 0) {
        ::close(socket);
    }
}

void ScriptedConnection::WaitReady(Direction direction, Clock::time_point deadline, const char* step)
{
    if (socket < 0) {
        throw std::runtime_error(std::string(step) + ": socket already closed");
    }
    for (;;) {
        if (server.Stopping()) {
            throw std::runtime_error(std::string(step) + ": server stopping");
        }
        pollfd fds[2] = {{socket, static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0},
                         {server.stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 2, MillisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            ThrowErrno(std::string(step) + ": poll");
        }
        if (ready > 0 && fds[0].revents != 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error(std::string(step) + ": timed out");
        }
    }
}

void ScriptedConnection::Send(const Bytes& bytes)
{
    const auto deadline = Clock::now() + server.options.stepTimeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        WaitReady(Direction::Write, deadline, "send");
        const ssize_t n =
            ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            ThrowErrno("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void ScriptedConnection::SendSplit(const Bytes& bytes, const std::vector<std::size_t>& cuts)
{
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        cut = std::clamp(cut, from, bytes.size());
        Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        from = cut;
        Stall(server.options.pieceGap);
    }
    Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()));
}

void ScriptedConnection::Stall(Milliseconds duration)
{
    std::unique_lock lock(server.mutex);
    server.changed.wait_for(lock, duration, [this] { return server.Stopping(); });
}

std::size_t ScriptedConnection::ReadOnce(Clock::time_point deadline, const char* step)
{
    std::uint8_t chunk[65536];
    for (;;) {
        WaitReady(Direction::Read, deadline, step);
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            if (errno == ECONNRESET) {
                return 0;
            }
            ThrowErrno(step);
        }
        server.Record(index, chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
}

void ScriptedConnection::AwaitReceived(std::size_t total)
{
    const auto deadline = Clock::now() + server.options.stepTimeout;
    while (Received().size() < total) {
        if (ReadOnce(deadline, "await received") == 0) {
            throw std::runtime_error("await received: peer closed after " +
                                     std::to_string(Received().size()) + " of " + std::to_string(total) +
                                     " bytes");
        }
    }
}

Bytes ScriptedConnection::ReceivePacket()
{
    AwaitReceived(packetCursor + 4);
    const std::size_t total = 4 + static_cast<std::size_t>(ReadUint32(Received(), packetCursor));
    AwaitReceived(packetCursor + total);
    const Bytes all = Received();
    Bytes packet(all.begin() + static_cast<std::ptrdiff_t>(packetCursor),
                 all.begin() + static_cast<std::ptrdiff_t>(packetCursor + total));
    packetCursor += total;
    return packet;
}

void ScriptedConnection::ShutdownSend()
{
    if (socket >= 0) {
        ::shutdown(socket, SHUT_WR);
    }
}

void ScriptedConnection::Close()
{
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
}

void ScriptedConnection::Drain()
{
    while (socket >= 0 && !server.Stopping()) {
        // The drain has no deadline of its own: the peer's close or the server's stop ends it.
        if (ReadOnce(Clock::now() + Milliseconds{3600000}, "drain") == 0) {
            return;
        }
    }
}

Bytes ScriptedConnection::Received() const
{
    std::lock_guard lock(server.mutex);
    return server.received[index];
}

// ---------------------------------------------------------------------------

namespace steps {

Step Send(Bytes bytes)
{
    return [bytes = std::move(bytes)](ScriptedConnection& c) { c.Send(bytes); };
}

Step SendSplit(Bytes bytes, std::vector<std::size_t> cuts)
{
    return [bytes = std::move(bytes), cuts = std::move(cuts)](ScriptedConnection& c) {
        c.SendSplit(bytes, cuts);
    };
}

Step SendBytewise(Bytes bytes)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        cuts.push_back(i);
    }
    return SendSplit(std::move(bytes), std::move(cuts));
}

Step Stall(Milliseconds duration)
{
    return [duration](ScriptedConnection& c) { c.Stall(duration); };
}

Step AwaitReceived(std::size_t total)
{
    return [total](ScriptedConnection& c) { c.AwaitReceived(total); };
}

Step ShutdownSend()
{
    return [](ScriptedConnection& c) { c.ShutdownSend(); };
}

Step Close()
{
    return [](ScriptedConnection& c) { c.Close(); };
}

} // namespace steps

// ---------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script, ServerOptions options)
    : ScriptedServer(std::vector<Script>{std::move(script)}, options)
{
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, ServerOptions options)
    : scripts(std::move(scripts)), options(options)
{
    if (this->scripts.empty()) {
        this->scripts.emplace_back();
    }
    Listen();
    acceptThread = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopEvent, &one, sizeof one);
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    // The accept thread has ended, so the list no longer grows.
    for (auto& thread : connectionThreads) {
        thread.join();
    }
    ::close(listener);
    ::close(stopEvent);
}

void ScriptedServer::Listen()
{
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        ThrowErrno("eventfd");
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        ThrowErrno("socket");
    }
    if (options.receiveBufferSize > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferSize,
                     sizeof options.receiveBufferSize);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowErrno("bind 127.0.0.1:0");
    }
    if (::listen(listener, 16) != 0) {
        ThrowErrno("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ThrowErrno("getsockname");
    }
    port = ntohs(address.sin_port);
}

void ScriptedServer::AcceptLoop()
{
    while (!Stopping()) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || fds[0].revents == 0) {
            continue;
        }
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            continue;
        }
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex);
        const std::size_t index = received.size();
        received.emplace_back();
        connectionThreads.emplace_back([this, socket, index] { RunConnection(socket, index); });
        changed.notify_all();
    }
}

void ScriptedServer::RunConnection(int socket, std::size_t index)
{
    ScriptedConnection connection(socket, index, *this);
    const Script& script = scripts[std::min(index, scripts.size() - 1)];
    try {
        for (const auto& step : script) {
            step(connection);
        }
        connection.Drain();
    } catch (const std::exception& error) {
        std::lock_guard lock(mutex);
        if (!Stopping()) {
            failures.push_back("connection " + std::to_string(index) + ": " + error.what());
        }
    }
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
}

void ScriptedServer::Record(std::size_t index, const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    received[index].insert(received[index].end(), data, data + size);
    changed.notify_all();
}

std::size_t ScriptedServer::ConnectionCount() const
{
    std::lock_guard lock(mutex);
    return received.size();
}

Bytes ScriptedServer::Received(std::size_t index) const
{
    std::lock_guard lock(mutex);
    return index < received.size() ? received[index] : Bytes{};
}

bool ScriptedServer::WaitForReceived(std::size_t index, std::size_t count, Milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return index < received.size() && received[index].size() >= count; });
}

bool ScriptedServer::WaitForFinished(std::size_t count, Milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return finished >= count; });
}

std::vector<std::string> ScriptedServer::Failures() const
{
    std::lock_guard lock(mutex);
    return failures;
}

} // namespace testsupport

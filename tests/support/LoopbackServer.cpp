#include "support/LoopbackServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const std::string& step)
{
    throw std::system_error(errno, std::generic_category(), step);
}

// Polls in slices of at most a second, so a deadline far away costs nothing.
int SliceUntil(Clock::time_point deadline)
{
    // A deadline 2.5 s away gives 1000 ms, one 300 ms away gives 300, and a past one gives 0.
    // Clamping in long long keeps a distant deadline from overflowing int.
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool WouldBlock(int error)
{
    // EINTR counts as "try again", like a nonblocking socket with nothing to do.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

LoopbackConnection::LoopbackConnection(int socket, std::size_t index, int stopEvent,
                                       const std::atomic<bool>& stopping)
    : socket(socket), index(index), stopEvent(stopEvent), stopping(stopping)
{
}

LoopbackConnection::~LoopbackConnection()
{
    Close();
}

void LoopbackConnection::WaitReady(short events, Clock::time_point deadline, const char* step)
{
    // A closed socket gives runtime_error, not ConnectionOver, so the server records it as a
    // failure.
    if (socket < 0) {
        throw std::runtime_error(std::string(step) + ": socket already closed");
    }
    for (;;) {
        // Checked on every pass, so a stop is seen even if poll woke for another reason.
        if (Stopping()) {
            throw ConnectionOver(std::string(step) + ": server stopping");
        }
        // With the stop eventfd in the set, Stop wakes this poll at once instead of after the
        // one-second slice.
        pollfd fds[2] = {{socket, events, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 2, SliceUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            ThrowErrno(std::string(step) + ": poll");
        }
        // Any event on the socket returns, including POLLERR and POLLHUP, so the send or recv that
        // follows reports the error or the end.
        if (ready > 0 && fds[0].revents != 0) {
            return;
        }
        // The deadline is checked after polling, so a zero timeout still polls once.
        if (Clock::now() >= deadline) {
            throw std::runtime_error(std::string(step) + ": timed out");
        }
    }
}

void LoopbackConnection::Send(const std::uint8_t* data, std::size_t size, Milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < size) {
        WaitReady(POLLOUT, deadline, "send");
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would kill the
        // test process.
        const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (WouldBlock(errno)) {
                continue;
            }
            // A peer hangup ends the behaviour quietly instead of being recorded as a failure.
            if (errno == EPIPE || errno == ECONNRESET) {
                throw ConnectionOver("send: peer closed");
            }
            ThrowErrno("send");
        }
        // After a partial send, the loop waits for room again under the same deadline.
        sent += static_cast<std::size_t>(n);
    }
}

std::size_t LoopbackConnection::ReadSome(std::uint8_t* into, std::size_t size, Milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        WaitReady(POLLIN, deadline, "read");
        // 0 means the peer closed in order.
        const ssize_t n = ::recv(socket, into, size, MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        // A reset is reported like a close.
        if (errno == ECONNRESET) {
            return 0;
        }
        if (!WouldBlock(errno)) {
            ThrowErrno("read");
        }
    }
}

void LoopbackConnection::ReadExactly(std::uint8_t* into, std::size_t size, Clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size) {
        // The time left is recomputed before each read and clamped at zero. After the deadline,
        // WaitReady polls once and then throws "timed out".
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        const std::size_t n = ReadSome(into + got, size - got, std::max(left, Milliseconds{0}));
        // The peer closed with part of the requested bytes still missing.
        if (n == 0) {
            throw ConnectionOver("read: peer closed");
        }
        got += n;
    }
}

Bytes LoopbackConnection::ReadPacket(Milliseconds timeout, std::uint32_t maxLength)
{
    const auto deadline = Clock::now() + timeout;
    // The 4-byte length header stays at the front of the returned packet.
    Bytes packet(4);
    ReadExactly(packet.data(), 4, deadline);
    // As the tests show, {1,0,0,0} gives 1 and {0,0,1,0} gives 65536.
    const auto length = static_cast<std::uint32_t>(ReadLittleEndian(packet, 0, 4));
    // The length counts only the bytes after the header. maxLength bounds the resize that follows.
    if (length < 2 || length > maxLength) {
        throw std::runtime_error("request length " + std::to_string(length));
    }
    packet.resize(4 + length);
    // Shares the header's deadline, so the whole packet must arrive within `timeout`.
    ReadExactly(packet.data() + 4, length, deadline);
    return packet;
}

void LoopbackConnection::Drain()
{
    std::uint8_t sink[65536];
    // No deadline of its own: the peer's close or the server's stop ends it.
    while (!Closed() && ReadSome(sink, sizeof sink, Milliseconds{3600000}) > 0) {
    }
}

std::size_t LoopbackConnection::BytesWaiting() const
{
    int waiting = 0;
    // A closed socket or a failed ioctl reports 0.
    if (socket < 0 || ::ioctl(socket, FIONREAD, &waiting) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

LoopbackConnection::Readable LoopbackConnection::WaitReadable(int other, Milliseconds timeout)
{
    if (socket < 0) {
        throw std::runtime_error("wait: socket already closed");
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Stopping()) {
            throw ConnectionOver("wait: server stopping");
        }
        pollfd fds[3] = {{socket, POLLIN, 0}, {other, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 3, SliceUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            ThrowErrno("wait: poll");
        }
        // Both flags may be true. An event on the stop eventfd alone loops back to the stopping
        // check.
        if (ready > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) {
            return {fds[0].revents != 0, fds[1].revents != 0};
        }
        if (Clock::now() >= deadline) {
            // A timeout returns both false instead of throwing, unlike WaitReady.
            return {};
        }
    }
}

void LoopbackConnection::Pause(Milliseconds duration)
{
    // Polls only the stop eventfd, so this is a sleep that Stop cuts short. It returns normally
    // rather than throwing.
    pollfd stop{stopEvent, POLLIN, 0};
    const auto deadline = Clock::now() + duration;
    while (!Stopping() && Clock::now() < deadline) {
        ::poll(&stop, 1, SliceUntil(deadline));
    }
}

void LoopbackConnection::ShutdownSend()
{
    if (socket >= 0) {
        ::shutdown(socket, SHUT_WR);
    }
}

void LoopbackConnection::Close()
{
    if (socket >= 0) {
        ::close(socket);
        // Resetting to -1 makes a second Close, including the destructor's, do nothing, and makes
        // Closed() true.
        socket = -1;
    }
}

// ---------------------------------------------------------------------------

LoopbackServer::LoopbackServer(Behaviour behaviour, LoopbackOptions options)
    : behaviour(std::move(behaviour)), options(options)
{
    // Listen runs before the thread starts, so listener, stopEvent and port are ready when the
    // accept loop runs and when the constructor returns.
    Listen();
    acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    // Stop joins every thread first, so no thread is still polling these descriptors when they
    // close.
    Stop();
    ::close(listener);
    ::close(stopEvent);
}

void LoopbackServer::Stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter and makes it readable for every poll from now on. A second
    // Stop only adds again.
    [[maybe_unused]] const auto written = ::write(stopEvent, &one, sizeof one);
    // Checking joinable lets Stop run both explicitly and from the destructor.
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    // The accept thread has ended, so the list no longer grows.
    for (auto& thread : connectionThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void LoopbackServer::Listen()
{
    // CLOEXEC keeps these descriptors out of programs the tests start.
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        ThrowErrno("eventfd");
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        ThrowErrno("socket");
    }
    // Set on the listener before listen so that accepted sockets take the same size; the result is
    // not checked.
    if (options.receiveBufferSize > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferSize,
                     sizeof options.receiveBufferSize);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks the port and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowErrno("bind 127.0.0.1:0");
    }
    if (::listen(listener, 64) != 0) {
        ThrowErrno("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ThrowErrno("getsockname");
    }
    port = ntohs(address.sin_port);
}

void LoopbackServer::AcceptLoop()
{
    while (!stopping.load()) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        // Timeouts, EINTR and stop wakeups all go back to the flag check.
        if (::poll(fds, 2, 1000) <= 0 || fds[0].revents == 0) {
            continue;
        }
        // A failed accept, such as a client that already left, is skipped. The accepted socket is
        // nonblocking, as the poll-then-MSG_DONTWAIT pattern of the connection expects.
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            continue;
        }
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Held while the index is taken and the thread is added, so indices start at 0 in accept
        // order and match the thread list. Serve's own locking waits until this is released.
        std::lock_guard lock(mutex);
        const std::size_t index = connections++;
        connectionThreads.emplace_back([this, socket, index] { Serve(socket, index); });
        changed.notify_all();
    }
}

void LoopbackServer::Serve(int socket, std::size_t index)
{
    // The connection owns the socket, and its destructor closes it on every exit path.
    LoopbackConnection connection(socket, index, stopEvent, stopping);
    try {
        behaviour(connection);
    } catch (const ConnectionOver&) {
    } catch (const std::exception& error) {
        std::lock_guard lock(mutex);
        // Errors raised after Stop began are not kept.
        if (!stopping.load()) {
            failures.push_back("connection " + std::to_string(index) + ": " + error.what());
        }
    }
    // Closed before `finished` is counted, so when WaitForFinished succeeds, the peer has already
    // seen the close.
    connection.Close();
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
}

std::size_t LoopbackServer::ConnectionCount() const
{
    std::lock_guard lock(mutex);
    return connections;
}

bool LoopbackServer::WaitForFinished(std::size_t count, Milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    // Returns the predicate's final value, so true only when `count` behaviours have returned; a
    // count of 0 returns true at once.
    return changed.wait_for(lock, timeout, [&] { return finished >= count; });
}

std::vector<std::string> LoopbackServer::Failures() const
{
    std::lock_guard lock(mutex);
    return failures;
}

} // namespace testsupport

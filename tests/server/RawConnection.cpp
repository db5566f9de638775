/*
 * Implements RawConnection as a blocking IPv4 TCP socket to the loopback address, held in one
 * descriptor that the destructor closes. Send writes every byte, retrying partial sends.
 * ReadPacket reads a four-byte little-endian length, then that many bytes, with both reads in
 * ReadExactly under one deadline. ReadAvailable drains without waiting, and WaitClosed drains
 * until the server closes. Each wait goes through poll, given the time left until its deadline.
 */
#include "server/RawConnection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace servertest {

namespace {

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // A deadline already past gives 0, so poll returns at once; a negative value would make poll
    // wait forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

RawConnection::RawConnection(std::uint16_t port, int receiveBuffer, const std::string& source)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket: " + std::to_string(errno));
    }
    // Set before connect so the smaller buffer applies to the window agreed during the handshake.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // TCP_NODELAY sends small packets at once instead of holding them back to coalesce.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
        // Port 0 in `local` lets the kernel choose the source port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // errno is saved before close, which may overwrite it. The descriptor is closed here
            // because a constructor that throws runs no destructor.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("bind to " + source + ": " + std::to_string(error));
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("connect: " + std::to_string(error));
    }
}

RawConnection::~RawConnection()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

std::uint16_t RawConnection::LocalPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RawConnection::Send(const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process.
        const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("send: " + std::to_string(errno));
        }
        sent += static_cast<std::size_t>(done);
    }
}

void RawConnection::SendHello()
{
    Send(HelloPacket());
}

void RawConnection::ReadExactly(std::uint8_t* into, std::size_t size,
                                std::chrono::steady_clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd wanted{fd, POLLIN, 0};
        // Each poll waits only for the time left, so several partial reads share one deadline.
        const int ready = ::poll(&wanted, 1, RemainingMs(deadline));
        if (ready == 0) {
            throw std::runtime_error("read: timed out");
        }
        if (ready < 0) {
            // A failed poll, such as one interrupted by a signal, is simply retried.
            continue;
        }
        const ssize_t done = ::recv(fd, into + got, size - got, 0);
        // A recv of 0 bytes means the server has closed its side.
        if (done == 0) {
            throw std::runtime_error("read: closed by the server");
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("read: error " + std::to_string(errno));
        }
        got += static_cast<std::size_t>(done);
    }
}

Bytes RawConnection::ReadPacket(std::chrono::milliseconds timeout)
{
    // One deadline covers both the length and the body.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes packet(4);
    ReadExactly(packet.data(), 4, deadline);
    // The length counts the bytes after its own four; a length of 2 gives a packet of 6 bytes.
    const auto length = static_cast<std::uint32_t>(testsupport::ReadLittleEndian(packet, 0, 4));
    // Rejects a garbage length before resizing to it, which caps the allocation at 64 MiB.
    if (length > 64u * 1024u * 1024u) {
        throw std::runtime_error("read: absurd packet length " + std::to_string(length));
    }
    packet.resize(4 + length);
    ReadExactly(packet.data() + 4, length, deadline);
    return packet;
}

bool RawConnection::ReadAvailable(std::size_t most)
{
    std::uint8_t sink[65536];
    while (most > 0) {
        // MSG_DONTWAIT returns at once when nothing has arrived.
        const ssize_t done = ::recv(fd, sink, std::min(most, sizeof sink), MSG_DONTWAIT);
        if (done == 0) {
            return false;
        }
        if (done < 0) {
            // No data yet, or an interrupted call, still means the connection is open; any other
            // error counts as closed.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        most -= static_cast<std::size_t>(done);
    }
    return true;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t sink[65536];
    for (;;) {
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, RemainingMs(deadline));
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            continue;
        }
        const ssize_t done = ::recv(fd, sink, sizeof sink, 0);
        // End of stream and hard errors such as a reset both count as closed; EINTR and EAGAIN
        // keep the wait going.
        if (done == 0 || (done < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

} // namespace servertest

#include "support/Relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

constexpr std::size_t LengthFieldSize = 4;

[[noreturn]] void Fail(const char* step)
{
    throw std::system_error(errno, std::generic_category(), std::string("relay: ") + step);
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(int socket, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The whole packets at the front of `pending`, taken out of it.
std::vector<Relay::Packet> TakePackets(std::vector<std::uint8_t>& pending)
{
    std::vector<Relay::Packet> packets;
    std::size_t offset = 0;
    while (pending.size() - offset >= LengthFieldSize) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < LengthFieldSize; ++i) {
            length |= static_cast<std::uint32_t>(pending[offset + i]) << (8 * i);
        }
        const std::size_t total = LengthFieldSize + length;
        if (pending.size() - offset < total) {
            break;
        }
        packets.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(offset),
                             pending.begin() + static_cast<std::ptrdiff_t>(offset + total));
        offset += total;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return packets;
}

struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

Relay::Relay(std::uint16_t serverPort, Rewrite rewrite, std::chrono::milliseconds connectionLimit)
    : serverPort(serverPort), rewrite(std::move(rewrite)), connectionLimit(connectionLimit)
{
    stopEvent = ::eventfd(0, EFD_CLOEXEC);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stopEvent < 0 || listener < 0) {
        Fail("socket");
    }
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        Fail("listen");
    }
    port = ntohs(address.sin_port);
    acceptThread = std::thread([this] { AcceptLoop(); });
}

Relay::~Relay()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopEvent, &one, sizeof one);
    acceptThread.join();
    {
        const std::lock_guard lock(threadsMutex);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    ::close(listener);
    ::close(stopEvent);
}

void Relay::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const std::lock_guard lock(threadsMutex);
        threads.emplace_back([this, client] { Join(client); });
    }
}

void Relay::Join(int clientSocket)
{
    const Descriptor client{clientSocket};
    const Descriptor server{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in address = Loopback(serverPort);
    if (server.fd < 0 ||
        ::connect(server.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + connectionLimit;
    std::vector<std::uint8_t> fromServer;
    std::uint8_t block[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 3, 100) < 0 && errno != EINTR) {
            return;
        }
        if (fds[2].revents != 0) {
            return;
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::recv(client.fd, block, sizeof block, 0);
            if (got <= 0 || !SendAll(server.fd, block, static_cast<std::size_t>(got))) {
                return;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t got = ::recv(server.fd, block, sizeof block, 0);
            if (got <= 0) {
                return;
            }
            fromServer.insert(fromServer.end(), block, block + got);
            for (Packet& packet : TakePackets(fromServer)) {
                ++packetsSeen;
                const Packet sent = rewrite(std::move(packet));
                if (!SendAll(client.fd, sent.data(), sent.size())) {
                    return;
                }
            }
        }
    }
}

} // namespace testsupport

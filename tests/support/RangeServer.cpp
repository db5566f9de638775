#include "support/RangeServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Longest a connection waits for its peer in any one step.
constexpr std::chrono::seconds StepTimeout{30};

constexpr std::uint8_t HelloKind = 0;
constexpr std::uint8_t DownloadKind = 11;
constexpr std::uint8_t UnknownFile = 1;
constexpr std::uint8_t OffsetBeyondEnd = 2;

// The peer hung up: the normal end of a connection.
struct PeerClosed
{
};

[[noreturn]] void ThrowErrno(const std::string& step)
{
    throw std::system_error(errno, std::generic_category(), step);
}

template <typename T>
T ReadLittleEndian(const Bytes& bytes, std::size_t at)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | static_cast<T>(bytes.at(at + i)) << (8 * i));
    }
    return value;
}

template <typename T>
void AppendLittleEndian(Bytes& bytes, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

// One accepted socket with stop-aware, bounded reads and writes.
class RangeServer::Connection
{
public:
    Connection(int socket, int stopEvent, const std::atomic<bool>& stopping)
        : socket(socket), stopEvent(stopEvent), stopping(stopping)
    {
    }
    ~Connection() { ::close(socket); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Bytes ReadPacket()
    {
        Bytes packet(4);
        ReadExactly(packet.data(), 4);
        const auto length = ReadLittleEndian<std::uint32_t>(packet, 0);
        if (length < 2 || length > 4096) {
            throw std::runtime_error("request length " + std::to_string(length));
        }
        packet.resize(4 + length);
        ReadExactly(packet.data() + 4, length);
        return packet;
    }

    void Write(const Bytes& bytes)
    {
        const auto deadline = Clock::now() + StepTimeout;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            Wait(POLLOUT, deadline);
            const ssize_t n =
                ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                if (errno == EPIPE || errno == ECONNRESET) {
                    throw PeerClosed{};
                }
                ThrowErrno("send");
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // Sleeps, ending early when the server stops.
    void Pause(std::chrono::milliseconds duration)
    {
        pollfd stop{stopEvent, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(duration.count()));
    }

private:
    void ReadExactly(std::uint8_t* data, std::size_t size)
    {
        const auto deadline = Clock::now() + StepTimeout;
        std::size_t got = 0;
        while (got < size) {
            Wait(POLLIN, deadline);
            const ssize_t n = ::recv(socket, data + got, size - got, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                if (errno == ECONNRESET) {
                    throw PeerClosed{};
                }
                ThrowErrno("recv");
            }
            if (n == 0) {
                throw PeerClosed{};
            }
            got += static_cast<std::size_t>(n);
        }
    }

    void Wait(short events, Clock::time_point deadline)
    {
        for (;;) {
            if (stopping.load()) {
                throw PeerClosed{};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("timed out waiting for the peer");
            }
            pollfd fds[2] = {{socket, events, 0}, {stopEvent, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR) {
                ThrowErrno("poll");
            }
            if (ready > 0 && fds[0].revents != 0) {
                return;
            }
        }
    }

    int socket;
    int stopEvent;
    const std::atomic<bool>& stopping;
};

RangeServer::RangeServer(std::map<std::uint16_t, Bytes> files, std::size_t chunkSize, RangePlan plan)
    : files(std::move(files)), chunkSize(chunkSize), plan(std::move(plan))
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener < 0 || stopEvent < 0) {
        ThrowErrno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ThrowErrno("listen");
    }
    port = ntohs(address.sin_port);
    acceptThread = std::thread([this] { AcceptLoop(); });
}

RangeServer::~RangeServer()
{
    stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopEvent, &one, sizeof(one));
    acceptThread.join();
    for (auto& thread : connectionThreads) {
        thread.join();
    }
    ::close(listener);
    ::close(stopEvent);
}

std::size_t RangeServer::ConnectionCount() const
{
    std::lock_guard lock(mutex);
    return connections;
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

std::vector<std::string> RangeServer::Failures() const
{
    std::lock_guard lock(mutex);
    return failures;
}

void RangeServer::AcceptLoop()
{
    while (!stopping.load()) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || fds[0].revents == 0) {
            continue;
        }
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        std::lock_guard lock(mutex);
        const auto index = connections++;
        connectionThreads.emplace_back([this, socket, index] { Serve(socket, index); });
    }
}

void RangeServer::Serve(int socket, std::size_t index)
{
    Connection connection(socket, stopEvent, stopping);
    try {
        for (;;) {
            const auto packet = connection.ReadPacket();
            const auto kind = packet[5];
            if (kind == HelloKind) {
                continue;
            }
            if (kind != DownloadKind || packet.size() != 25) {
                throw std::runtime_error("unexpected request of kind " + std::to_string(kind));
            }
            RangeRequest request{index, ReadLittleEndian<std::uint16_t>(packet, 7),
                                 ReadLittleEndian<std::uint64_t>(packet, 9),
                                 ReadLittleEndian<std::uint64_t>(packet, 17), packet};
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            const RangeReply reply = plan ? plan(request) : RangeReply{};
            connection.Pause(reply.delay);

            auto header = [&reply](std::uint32_t bodySize) {
                Bytes bytes;
                AppendLittleEndian<std::uint32_t>(bytes, bodySize + 2);
                bytes.push_back(reply.flags);
                bytes.push_back(reply.kind);
                return bytes;
            };
            const auto file = files.find(request.index);
            std::optional<std::uint8_t> failCode = reply.failCode;
            if (!failCode && file == files.end()) {
                failCode = UnknownFile;
            } else if (!failCode && request.offset > file->second.size()) {
                failCode = OffsetBeyondEnd;
            }
            if (failCode) {
                auto bytes = header(2);
                bytes.push_back(0);
                bytes.push_back(*failCode);
                connection.Write(bytes);
                continue;
            }

            const auto& data = file->second;
            const std::uint64_t end =
                request.length == 0 ? data.size()
                                    : std::min<std::uint64_t>(data.size(), request.offset + request.length);
            std::uint64_t position = request.offset;
            std::uint64_t extra = reply.extraBytes;
            std::size_t chunks = 0;
            for (;;) {
                if (reply.closeAfterChunks && chunks == *reply.closeAfterChunks) {
                    return;
                }
                const std::uint64_t fromFile = std::min<std::uint64_t>(chunkSize, end - position);
                const std::uint64_t fromExtra = std::min<std::uint64_t>(chunkSize - fromFile, extra);
                const auto count = static_cast<std::uint32_t>(fromFile + fromExtra);
                auto bytes = header(1 + 4 + count);
                bytes.push_back(1);
                AppendLittleEndian<std::uint32_t>(bytes, count);
                bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(position),
                             data.begin() + static_cast<std::ptrdiff_t>(position + fromFile));
                bytes.insert(bytes.end(), fromExtra, 0xEE);
                connection.Write(bytes);
                position += fromFile;
                extra -= fromExtra;
                ++chunks;
                std::lock_guard lock(mutex);
                dataBytesSent += count;
                if (count == 0) {
                    completed.push_back(request);
                    break;
                }
            }
        }
    } catch (const PeerClosed&) {
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        failures.push_back("connection " + std::to_string(index) + ": " + e.what());
    }
}

} // namespace testsupport

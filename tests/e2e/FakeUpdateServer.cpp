#include "e2e/FakeUpdateServer.hpp"

#include "Network/Protocol/OPacket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {

using network::protocol::OPacket;

namespace {

bool ReadExactly(int socket, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(socket, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendPacket(int socket, OPacket packet)
{
    const auto bytes = packet.Finish();
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        const ssize_t n = ::send(socket, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t Little(const std::uint8_t* bytes, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

} // namespace

FileEntry EntryFor(std::uint16_t index, const std::string& name, const std::string& bytes, bool required)
{
    FileEntry entry;
    entry.index = index;
    entry.name = name;
    entry.size = bytes.size();
    entry.required = required;
    entry.digest.resize(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), entry.digest.data());
    return entry;
}

FakeUpdateServer::FakeUpdateServer(std::vector<File> files, std::uint8_t fileListFlags,
                                   std::chrono::milliseconds listDelay)
    : files(std::move(files)), fileListFlags(fileListFlags), listDelay(listDelay)
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] {
        while (!stopping) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection >= 0) {
                sessions.emplace_back([this, connection] { Serve(connection); });
            }
        }
    });
}

FakeUpdateServer::~FakeUpdateServer()
{
    stopping = true;
    acceptor.join();
    for (auto& session : sessions) {
        session.join();
    }
    ::close(listener);
}

void FakeUpdateServer::Serve(int connection)
{
    timeval timeout{0, 100000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (!stopping) {
        std::uint8_t header[6];
        const ssize_t peeked = ::recv(connection, header, 1, MSG_PEEK);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (peeked <= 0 || !ReadExactly(connection, header, sizeof header)) {
            break;
        }
        std::vector<std::uint8_t> body(Little(header, 4) - 2);
        if (!ReadExactly(connection, body.data(), body.size())) {
            break;
        }
        if (header[5] == 10) {
            if (!Pause(listDelay)) {
                break;
            }
            OPacket list(true, 10);
            list << static_cast<std::uint32_t>(files.size());
            for (const auto& file : files) {
                list << file.entry.index << file.entry.name << file.entry.size;
                list.AppendBytes(file.entry.digest.data(), file.entry.digest.size());
                list << file.entry.required;
            }
            (*list.Finish())[4] = fileListFlags;
            if (!SendPacket(connection, list)) {
                break;
            }
        } else if (header[5] == 11) {
            ++downloads;
            const auto index = static_cast<std::uint16_t>(Little(body.data() + 1, 2));
            const auto offset = Little(body.data() + 3, 8);
            const auto length = Little(body.data() + 11, 8);
            const File* file = nullptr;
            for (const auto& candidate : files) {
                if (candidate.entry.index == index) {
                    file = &candidate;
                }
            }
            if (file == nullptr || file->errorCode != 0) {
                OPacket failure(true, 11);
                failure << false << static_cast<unsigned char>(file == nullptr ? 1 : file->errorCode);
                SendPacket(connection, failure);
                continue;
            }
            if (!Pause(file->delay)) {
                break;
            }
            const std::string part =
                offset >= file->bytes.size()
                    ? std::string()
                    : file->bytes.substr(offset, length == 0 ? std::string::npos : length);
            if (!Deliver(connection, *file, part)) {
                break;
            }
        }
    }
    ::close(connection);
}

namespace {

network::protocol::Buffer DataReply(const std::string& part)
{
    OPacket chunk(true, 11);
    chunk << true;
    chunk.AppendBytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    return *chunk.Finish();
}

} // namespace

bool FakeUpdateServer::Deliver(int connection, const File& file, const std::string& part)
{
    auto reply = DataReply(part);
    const auto last = DataReply(std::string());
    switch (file.delivery) {
    case Delivery::Whole:
        reply.insert(reply.end(), last.begin(), last.end());
        return SendAll(connection, reply.data(), reply.size());
    case Delivery::StallMidReply:
        SendAll(connection, reply.data(), reply.size() / 2);
        AwaitClose(connection);
        return false;
    case Delivery::OneBytePerSecond:
        reply.insert(reply.end(), last.begin(), last.end());
        for (const auto byte : reply) {
            if (!SendAll(connection, &byte, 1)) {
                return false;
            }
            for (int i = 0; i < 20 && !stopping; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return true;
    case Delivery::Endless: {
        const auto endless = DataReply(file.bytes.empty() ? std::string(1, 'x') : file.bytes);
        while (SendAll(connection, endless.data(), endless.size())) {
        }
        return false;
    }
    }
    return false;
}

bool FakeUpdateServer::SendAll(int connection, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        if (stopping) {
            return false;
        }
        pollfd writable{connection, POLLOUT, 0};
        if (::poll(&writable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::send(connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FakeUpdateServer::Pause(std::chrono::milliseconds duration) const
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopping && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
    return !stopping;
}

void FakeUpdateServer::AwaitClose(int connection)
{
    while (!stopping) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) {
            continue;
        }
        std::uint8_t ignored[256];
        const ssize_t n = ::recv(connection, ignored, sizeof ignored, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
    }
}

} // namespace e2e

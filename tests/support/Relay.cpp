/*
 * Relays each client connection to the server port on loopback: client bytes go upstream
 * unchanged, and server bytes come back one packet at a time, each whole packet passed through the
 * rewrite before it reaches the client. Join opens a new upstream socket per client and polls both
 * sides every 100 ms until the connection limit passes or either side closes or fails. Server
 * bytes are buffered until a whole length-prefixed packet is present, so a packet split over
 * several reads is rewritten once, whole.
 */
#include "support/Relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t LengthFieldSize = 4;
// How long one write to either side may take.
constexpr Milliseconds SendTimeout{10000};

// The whole packets at the front of `pending`, taken out of it.
std::vector<Relay::Packet> TakePackets(std::vector<std::uint8_t>& pending)
{
    std::vector<Relay::Packet> packets;
    std::size_t offset = 0;
    // The little-endian length counts the bytes after the field, so a length of 3 means a 7-byte
    // packet; a partial packet stays in `pending` for the next read.
    while (pending.size() - offset >= LengthFieldSize) {
        const std::size_t total = LengthFieldSize + ReadLittleEndian(pending, offset, LengthFieldSize);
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

bool SendAll(int socket, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; any error,
        // or zero bytes sent, stops the write.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A blocking connection to the server; closed when it goes.
class Upstream
{
public:
    explicit Upstream(std::uint16_t port) : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a failed connect the socket is closed and marked -1, and Join then returns at once.
        if (socket >= 0 &&
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            socket = -1;
        }
    }
    ~Upstream()
    {
        if (socket >= 0) {
            ::close(socket);
        }
    }
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    int socket;
};

} // namespace

Relay::Relay(std::uint16_t serverPort, Rewrite rewrite, std::chrono::milliseconds connectionLimit)
    : serverPort(serverPort), rewrite(std::move(rewrite)), connectionLimit(connectionLimit),
      loop([this](LoopbackConnection& client) { Join(client); })
{
}

Relay::~Relay()
{
    loop.Stop();
}

void Relay::Join(LoopbackConnection& client)
{
    const Upstream server(serverPort);
    if (server.socket < 0) {
        return;
    }
    // The limit caps the relayed connection's whole life, not its idle time.
    const auto deadline = Clock::now() + connectionLimit;
    std::vector<std::uint8_t> fromServer;
    std::uint8_t block[65536];
    while (Clock::now() < deadline) {
        // A single wait covers both the client and the server socket.
        const auto readable = client.WaitReadable(server.socket, Milliseconds{100});
        if (readable.here) {
            // No wait is needed once readiness is reported, and 0 bytes is taken as the client
            // closing.
            const std::size_t got = client.ReadSome(block, sizeof block, Milliseconds{0});
            if (got == 0 || !SendAll(server.socket, block, got)) {
                return;
            }
        }
        if (readable.other) {
            const ssize_t got = ::recv(server.socket, block, sizeof block, 0);
            if (got <= 0) {
                return;
            }
            fromServer.insert(fromServer.end(), block, block + got);
            for (Packet& packet : TakePackets(fromServer)) {
                ++packetsSeen;
                // Each packet is moved into the rewrite, and whatever it returns is sent to the
                // client in one write.
                client.Send(rewrite(std::move(packet)), SendTimeout);
            }
        }
    }
}

} // namespace testsupport

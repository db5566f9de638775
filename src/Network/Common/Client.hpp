#pragma once

#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace network::common {

// Bounds on every blocking step of a connection. A step that runs out of time
// fails exactly like the socket error of the same step ("resolve", "connect",
// "write", "read_some").
struct ClientLimits
{
    std::chrono::milliseconds resolveTimeout{15000};
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds sendTimeout{60000};
    // Longest wait for the next byte while a reply is awaited.
    std::chrono::milliseconds receiveTimeout{60000};
    // A server that keeps sending a byte now and then never runs into the
    // receive time-out, so the bytes must also keep up a pace: fewer than
    // lowSpeedBytes within lowSpeedTime spent waiting for replies fails like
    // the receive time-out (curl's --speed-limit and --speed-time). Time the
    // owner spends between Receive calls does not count. 0 bytes: no limit.
    std::uint32_t lowSpeedBytes = 1024;
    std::chrono::milliseconds lowSpeedTime{30000};
    // Largest declared packet length accepted (bytes after the length field).
    std::uint32_t maxPacketLength = 64u * 1024u * 1024u;
};

// One blocking TCP connection to the update server. Construction resolves,
// connects and sends the hello packet, so a Client that exists is connected.
// Used by one thread only.
class Client
{
public:
    Client(std::string host, std::string port, ClientLimits limits = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Finishes the packet and writes all of it.
    void Send(protocol::OPacket packet);
    // The next complete packet, in arrival order; blocks until one is there.
    protocol::IPacketPtr Receive();

    const std::string& Host() const { return host; }
    const std::string& Port() const { return port; }
    const ClientLimits& Limits() const { return limits; }

private:
    struct Connection;

    void Connect();

    std::string host;
    std::string port;
    ClientLimits limits;
    std::unique_ptr<Connection> connection;
};

} // namespace network::common

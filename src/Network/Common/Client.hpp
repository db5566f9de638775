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
// "write", "read_some"). They measure progress, not totals: a slow but steady
// link never meets one, however long its replies take.
struct ClientLimits
{
    std::chrono::milliseconds resolveTimeout{15000};
    std::chrono::milliseconds connectTimeout{15000};
    // Longest time the server may take none of a request's bytes.
    std::chrono::milliseconds sendTimeout{60000};
    // Longest wait for the first byte the server sends on the connection: a
    // server that rescans a large deployment can be that slow with its list.
    std::chrono::milliseconds firstReplyTimeout{180000};
    // Longest silence after that.
    std::chrono::milliseconds receiveTimeout{60000};
    // Waiting for replies draws on a budget: each request renews it to at
    // least `requestGrace`, each byte received adds 1 / `minReceiveRate`
    // seconds, up to `receiveTimeout`. A link above the rate keeps it full; a
    // peer that trickles bytes below it drains it and is cut off within
    // minutes. 0: silence alone is limited.
    std::chrono::milliseconds requestGrace{30000};
    std::uint32_t minReceiveRate = 128;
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
    // Packets sent from StartBatch on are written together at EndBatch, in
    // one write: requests sent ahead of their replies cost one system call
    // and reach the server together.
    void StartBatch();
    void EndBatch();
    // The next complete packet, in arrival order; blocks until one is there.
    protocol::IPacketPtr Receive();
    // The same, refusing with PacketTooLong (an IO_Error "Invalid packet
    // size") a next packet whose length field declares more than `maxLength`
    // bytes: a reply longer than the caller can take takes no more memory than
    // one read. Packets after it may already have arrived; each Receive sets
    // the limit of its own packet.
    protocol::IPacketPtr Receive(std::uint32_t maxLength);

    const std::string& Host() const { return host; }
    const std::string& Port() const { return port; }
    const ClientLimits& Limits() const { return limits; }

private:
    struct Connection;

    void Connect();
    void Write(const std::uint8_t* data, std::size_t size);

    std::string host;
    std::string port;
    ClientLimits limits;
    std::unique_ptr<Connection> connection;
};

} // namespace network::common

#pragma once

// A man in the middle on loopback: listens on 127.0.0.1 with a port of the
// system's choice and joins every accepted connection to a server on another
// loopback port. Bytes from the client pass as they are; bytes from the server
// are cut into whole packets (by their length field) and each packet passes
// through a rewrite that may change, replace or drop it. Every connection ends
// after a time limit, and the destructor stops everything at once.

#include "support/LoopbackServer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace testsupport {

class Relay
{
public:
    using Packet = std::vector<std::uint8_t>;
    // Gets each whole packet from the server, header included; returns the
    // bytes to send on in its place (empty: nothing).
    using Rewrite = std::function<Packet(Packet packet)>;

    Relay(std::uint16_t serverPort, Rewrite rewrite,
          std::chrono::milliseconds connectionLimit = std::chrono::milliseconds(120000));
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t Port() const { return loop.Port(); }
    // Packets that went through the rewrite so far.
    std::size_t PacketsSeen() const { return packetsSeen; }

private:
    void Join(LoopbackConnection& client);

    std::uint16_t serverPort;
    Rewrite rewrite;
    std::chrono::milliseconds connectionLimit;
    std::atomic<std::size_t> packetsSeen{0};

    // Last, so that its threads stop before the state they use goes.
    LoopbackServer loop;
};

} // namespace testsupport

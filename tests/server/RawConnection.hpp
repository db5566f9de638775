#pragma once

// A plain blocking TCP connection to 127.0.0.1 for speaking the protocol by
// hand, well or badly. Every wait is bounded.

#include "support/WireBytes.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace servertest {

using Bytes = std::vector<std::uint8_t>;

class RawConnection
{
public:
    // `receiveBuffer` > 0 shrinks SO_RCVBUF before connecting, so that a client
    // that stops reading stalls the server sooner. `source`, a loopback
    // address such as "127.0.0.2", makes the connection come from another peer.
    explicit RawConnection(std::uint16_t port, int receiveBuffer = 0, const std::string& source = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    int Descriptor() const { return fd; }
    std::uint16_t LocalPort() const;

    void Send(const Bytes& bytes);
    void SendHello();
    // One whole packet, header included; throws on time-out or closure.
    Bytes ReadPacket(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads what has arrived, at most `most` bytes, without waiting; false
    // once the server has closed.
    bool ReadAvailable(std::size_t most);
    // Reads and drops whatever arrives until the server closes; false if it
    // has not closed within `timeout`.
    bool WaitClosed(std::chrono::milliseconds timeout);

private:
    void ReadExactly(std::uint8_t* into, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int fd = -1;
};

// The launcher's requests, written byte by byte.
using testsupport::DownloadRequestPacket;
using testsupport::FileListRequestPacket;
using testsupport::HelloPacket;
using testsupport::Joined;

} // namespace servertest

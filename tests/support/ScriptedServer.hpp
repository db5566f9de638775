#pragma once

// A loopback server whose connections run a script of exact steps: send these
// bytes, split them, stall, close early. Every byte a connection receives is
// recorded. Every wait is bounded, and the destructor stops all threads at
// once (a stalled step ends early).
//
// Bytes from the peer are read only by the receiving steps (AwaitReceived,
// ReceivePacket) and, after the last step, by a drain that records everything
// until the peer closes. A Stall reads nothing, so a peer that keeps writing
// fills the socket buffers and blocks.

#include "support/LoopbackServer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct ServerOptions
{
    // Longest time any single waiting step (receive, send) may take.
    Milliseconds stepTimeout{10000};
    // Pause between the pieces of a split send, so they reach the peer in separate reads.
    Milliseconds pieceGap{10};
    // SO_RCVBUF of accepted sockets; 0 keeps the system's choice.
    int receiveBufferSize = 0;
};

class ScriptedServer;

// One accepted connection, as the steps of a script see it. Every method runs
// on the connection's thread and throws std::runtime_error when it cannot
// finish (time-out, peer closed, server stopping).
class ScriptedConnection
{
public:
    ScriptedConnection(LoopbackConnection& connection, ScriptedServer& server);

    std::size_t Index() const { return connection.Index(); }

    // One write call for all the bytes (repeated only if the system takes fewer).
    void Send(const Bytes& bytes);
    // The bytes cut at the given offsets, one write per piece, with a pause between.
    void SendSplit(const Bytes& bytes, const std::vector<std::size_t>& cuts);
    // Sleeps without reading; ends early when the server stops.
    void Stall(Milliseconds duration);
    // Reads until at least `total` bytes have arrived on this connection in all.
    void AwaitReceived(std::size_t total);
    // The next whole length-prefixed packet from the bytes not yet taken by
    // earlier ReceivePacket calls. Reads as needed.
    Bytes ReceivePacket();
    // Shuts the sending direction down (the peer reads end-of-file).
    void ShutdownSend();
    // Closes the socket at once; later steps fail.
    void Close();
    // Reads and records until the peer closes, the socket is closed or the server stops.
    void Drain();

    Bytes Received() const;

private:
    // One read, recorded; returns 0 at end of stream.
    std::size_t ReadOnce(Milliseconds timeout);

    LoopbackConnection& connection;
    ScriptedServer& server;
    std::size_t packetCursor = 0;
};

using Step = std::function<void(ScriptedConnection&)>;
using Script = std::vector<Step>;

// Ready-made steps.
namespace steps {
Step Send(Bytes bytes);
Step SendSplit(Bytes bytes, std::vector<std::size_t> cuts);
Step SendBytewise(Bytes bytes);
Step Stall(Milliseconds duration);
Step AwaitReceived(std::size_t total);
Step ShutdownSend();
Step Close();
} // namespace steps

class ScriptedServer
{
public:
    // Every connection runs the same script.
    explicit ScriptedServer(Script script, ServerOptions options = {});
    // Connection i runs scripts[i]; connections past the end run the last one.
    explicit ScriptedServer(std::vector<Script> scripts, ServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return loop.Port(); }
    std::string PortText() const { return loop.PortText(); }

    std::size_t ConnectionCount() const { return loop.ConnectionCount(); }
    // Everything connection `index` has received so far (empty if it does not exist).
    Bytes Received(std::size_t index) const;
    // Waits until connection `index` exists and has received at least `count` bytes.
    bool WaitForReceived(std::size_t index, std::size_t count,
                         Milliseconds timeout = Milliseconds{5000}) const;
    // Waits until the scripts of `count` connections have ended (drain included).
    bool WaitForFinished(std::size_t count, Milliseconds timeout = Milliseconds{5000}) const
    {
        return loop.WaitForFinished(count, timeout);
    }
    // Texts of steps that failed, "connection N: what".
    std::vector<std::string> Failures() const { return loop.Failures(); }

private:
    friend class ScriptedConnection;

    void Run(LoopbackConnection& connection);
    void Record(std::size_t index, const std::uint8_t* data, std::size_t size);

    std::vector<Script> scripts;
    ServerOptions options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Bytes> received;

    // Last, so that its threads stop before the state they use goes.
    LoopbackServer loop;
};

} // namespace testsupport

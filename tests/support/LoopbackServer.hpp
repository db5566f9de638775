#pragma once

// A TCP server on 127.0.0.1, on a port of the system's choice, for network
// tests. Its accept thread hands every connection to a behaviour that runs on
// a thread of its own: a script of exact bytes, a server of byte ranges, a
// liar. Every wait of a connection is bounded and ends early when the server
// stops; stopping joins every thread.

#include "support/WireBytes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Milliseconds = std::chrono::milliseconds;

// The peer hung up, or the server stops: how a behaviour ends, not a failure.
struct ConnectionOver : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// One accepted socket, as a behaviour sees it. Every method runs on the
// connection's thread. A wait that runs out throws std::runtime_error.
class LoopbackConnection
{
public:
    LoopbackConnection(int socket, std::size_t index, int stopEvent, const std::atomic<bool>& stopping);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    std::size_t Index() const { return index; }
    bool Stopping() const { return stopping.load(); }

    // Writes every byte (one call, repeated only when the system takes fewer).
    void Send(const std::uint8_t* data, std::size_t size, Milliseconds timeout);
    void Send(const Bytes& bytes, Milliseconds timeout) { Send(bytes.data(), bytes.size(), timeout); }
    // One read of at most `size` bytes; 0 when the peer has closed or reset.
    std::size_t ReadSome(std::uint8_t* into, std::size_t size, Milliseconds timeout);
    // One whole length-prefixed packet; a declared length outside 2..`maxLength` throws.
    Bytes ReadPacket(Milliseconds timeout, std::uint32_t maxLength = 4096);
    // Reads and drops bytes until the peer closes or the server stops.
    void Drain();
    // Bytes that have arrived and are not read yet; does not wait.
    std::size_t BytesWaiting() const;
    // Waits until this socket or `other` has something to read (bytes or an
    // end); says which. Neither after `timeout`.
    struct Readable
    {
        bool here = false;
        bool other = false;
    };
    Readable WaitReadable(int other, Milliseconds timeout);
    // Sleeps without reading; ends early when the server stops.
    void Pause(Milliseconds duration);
    // The peer reads end-of-file; this side may still read.
    void ShutdownSend();
    // Closes the socket at once; later reads and writes throw.
    void Close();
    bool Closed() const { return socket < 0; }

private:
    void WaitReady(short events, std::chrono::steady_clock::time_point deadline, const char* step);
    void ReadExactly(std::uint8_t* into, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int socket;
    std::size_t index;
    int stopEvent;
    const std::atomic<bool>& stopping;
};

struct LoopbackOptions
{
    // SO_RCVBUF of accepted sockets; 0 keeps the system's choice.
    int receiveBufferSize = 0;
};

class LoopbackServer
{
public:
    using Behaviour = std::function<void(LoopbackConnection&)>;

    // Every connection runs `behaviour`. What it throws, other than
    // ConnectionOver and while the server runs, is kept as a failure.
    explicit LoopbackServer(Behaviour behaviour, LoopbackOptions options = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port; }
    std::string PortText() const { return std::to_string(port); }

    std::size_t ConnectionCount() const;
    // Waits until the behaviours of `count` connections have returned.
    bool WaitForFinished(std::size_t count, Milliseconds timeout) const;
    // Texts of behaviours that failed, "connection N: what".
    std::vector<std::string> Failures() const;

    // Stops accepting, wakes every connection and joins all threads. An owner
    // whose state the behaviour uses calls it before that state goes.
    void Stop();

private:
    void Listen();
    void AcceptLoop();
    void Serve(int socket, std::size_t index);

    Behaviour behaviour;
    LoopbackOptions options;
    int listener = -1;
    int stopEvent = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t connections = 0;
    std::size_t finished = 0;
    std::vector<std::string> failures;
    std::vector<std::thread> connectionThreads;

    std::thread acceptThread;
};

} // namespace testsupport

/*
 * Runs each accepted connection's script on that connection's own thread. Run picks the script by
 * connection index, wraps the socket in a ScriptedConnection, performs the steps in order and then
 * drains the peer. Every read goes through ReadOnce, which appends the bytes to the server's
 * record for that connection under the mutex and wakes WaitForReceived. AwaitReceived and
 * ReceivePacket work from that shared record rather than a private buffer, so Received, the packet
 * cursor and test-side waits all see the same bytes. The steps namespace wraps each connection
 * method in a Step closure that owns its arguments.
 */
#include "support/ScriptedServer.hpp"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

ScriptedConnection::ScriptedConnection(LoopbackConnection& connection, ScriptedServer& server)
    : connection(connection), server(server)
{
}

void ScriptedConnection::Send(const Bytes& bytes)
{
    connection.Send(bytes, server.options.stepTimeout);
}

void ScriptedConnection::SendSplit(const Bytes& bytes, const std::vector<std::size_t>& cuts)
{
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Each cut is clamped into [from, size], so an out-of-range or decreasing cut gives an
        // empty piece instead of a bad range. For example, 10 bytes with cuts {4, 2, 20} send
        // pieces of 4, 0 and 6 bytes, then an empty final piece.
        cut = std::clamp(cut, from, bytes.size());
        Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        from = cut;
        // The gap follows every cut piece, empty ones included; no gap follows the final piece.
        Stall(server.options.pieceGap);
    }
    Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end()));
}

void ScriptedConnection::Stall(Milliseconds duration)
{
    connection.Pause(duration);
}

std::size_t ScriptedConnection::ReadOnce(Milliseconds timeout)
{
    // At most 64 KiB per read. Record copies the bytes out of this stack buffer before it is gone.
    std::uint8_t chunk[65536];
    const std::size_t n = connection.ReadSome(chunk, sizeof chunk, timeout);
    // A zero-byte read at end of stream adds nothing to the record but still wakes any waiters.
    server.Record(Index(), chunk, n);
    return n;
}

void ScriptedConnection::AwaitReceived(std::size_t total)
{
    // One deadline covers the whole wait, not each read, so many short reads cannot stretch it
    // past stepTimeout. Once the deadline has passed, the remaining time is clamped to zero.
    const auto deadline = std::chrono::steady_clock::now() + server.options.stepTimeout;
    while (Received().size() < total) {
        const auto left =
            std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ReadOnce(std::max(left, Milliseconds{0})) == 0) {
            throw std::runtime_error("await received: peer closed after " +
                                     std::to_string(Received().size()) + " of " + std::to_string(total) +
                                     " bytes");
        }
    }
}

Bytes ScriptedConnection::ReceivePacket()
{
    // The length field is the four little-endian bytes at the cursor and counts only what follows
    // them, so total adds the four back. For example, a field of 6 at cursor 0 gives total 10, and
    // the cursor moves to 10.
    AwaitReceived(packetCursor + 4);
    const std::size_t total = 4 + static_cast<std::size_t>(ReadLittleEndian(Received(), packetCursor, 4));
    AwaitReceived(packetCursor + total);
    // This is a snapshot of the whole record, which now holds at least total bytes past the
    // cursor. Extra bytes already read stay in the record for the next call.
    const Bytes all = Received();
    Bytes packet(all.begin() + static_cast<std::ptrdiff_t>(packetCursor),
                 all.begin() + static_cast<std::ptrdiff_t>(packetCursor + total));
    packetCursor += total;
    return packet;
}

void ScriptedConnection::ShutdownSend()
{
    connection.ShutdownSend();
}

void ScriptedConnection::Close()
{
    connection.Close();
}

void ScriptedConnection::Drain()
{
    // No deadline of its own: the peer's close or the server's stop ends it.
    while (!connection.Closed() && ReadOnce(Milliseconds{3600000}) > 0) {
    }
}

Bytes ScriptedConnection::Received() const
{
    return server.Received(Index());
}

// ---------------------------------------------------------------------------

namespace steps {

Step Send(Bytes bytes)
{
    return [bytes = std::move(bytes)](ScriptedConnection& c) { c.Send(bytes); };
}

Step SendSplit(Bytes bytes, std::vector<std::size_t> cuts)
{
    return [bytes = std::move(bytes), cuts = std::move(cuts)](ScriptedConnection& c) {
        c.SendSplit(bytes, cuts);
    };
}

Step SendBytewise(Bytes bytes)
{
    std::vector<std::size_t> cuts;
    // Cuts at 1 through size-1 put every byte in its own write. For example, 3 bytes give cuts {1,
    // 2}. Zero or one byte gives no cuts and a single Send.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        cuts.push_back(i);
    }
    return SendSplit(std::move(bytes), std::move(cuts));
}

Step Stall(Milliseconds duration)
{
    return [duration](ScriptedConnection& c) { c.Stall(duration); };
}

Step AwaitReceived(std::size_t total)
{
    return [total](ScriptedConnection& c) { c.AwaitReceived(total); };
}

Step ShutdownSend()
{
    return [](ScriptedConnection& c) { c.ShutdownSend(); };
}

Step Close()
{
    return [](ScriptedConnection& c) { c.Close(); };
}

} // namespace steps

// ---------------------------------------------------------------------------

namespace {

std::vector<Script> AtLeastOne(std::vector<Script> scripts)
{
    // An empty list becomes one empty script, so Run's scripts.size() - 1 cannot underflow.
    // Connections then only drain.
    if (scripts.empty()) {
        scripts.emplace_back();
    }
    return scripts;
}

} // namespace

ScriptedServer::ScriptedServer(Script script, ServerOptions options)
    : ScriptedServer(std::vector<Script>{std::move(script)}, options)
{
}

// Members are built in declaration order, so scripts, options and the mutex exist before the loop
// whose callback is Run.
ScriptedServer::ScriptedServer(std::vector<Script> scripts, ServerOptions options)
    : scripts(AtLeastOne(std::move(scripts))), options(options),
      loop([this](LoopbackConnection& connection) { Run(connection); },
           LoopbackOptions{options.receiveBufferSize})
{
}

ScriptedServer::~ScriptedServer()
{
    // Stop runs before any member is destroyed, while everything Run touches still exists.
    loop.Stop();
}

void ScriptedServer::Run(LoopbackConnection& connection)
{
    {
        std::lock_guard lock(mutex);
        // Must happen before any read, because Record indexes received without a bounds check.
        // Taking the max keeps the list from shrinking when a higher-indexed connection has
        // already grown it.
        received.resize(std::max(received.size(), connection.Index() + 1));
    }
    ScriptedConnection scripted(connection, *this);
    // Connection i takes scripts[i]. With two scripts, connections 2, 3 and later all run
    // scripts[1].
    for (const auto& step : scripts[std::min(connection.Index(), scripts.size() - 1)]) {
        step(scripted);
    }
    // A step that throws leaves Run here, so the drain is skipped.
    scripted.Drain();
}

void ScriptedServer::Record(std::size_t index, const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    received[index].insert(received[index].end(), data, data + size);
    changed.notify_all();
}

Bytes ScriptedServer::Received(std::size_t index) const
{
    std::lock_guard lock(mutex);
    // The copy is taken under the lock. An index that has not been created yet gives empty bytes
    // rather than throwing.
    return index < received.size() ? received[index] : Bytes{};
}

bool ScriptedServer::WaitForReceived(std::size_t index, std::size_t count, Milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    // The predicate is checked again on every wake-up, spurious ones included. The result is false
    // only when the timeout ends with it still false.
    return changed.wait_for(lock, timeout,
                            [&] { return index < received.size() && received[index].size() >= count; });
}

} // namespace testsupport

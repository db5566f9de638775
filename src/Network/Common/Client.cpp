#include "Network/Common/Client.hpp"

#include "Network/Common/PacketAssembler.hpp"
#include "aus/PacketKind.hpp"
#include "aus/Version.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/exception/info.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace network::common {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

constexpr std::size_t ReadBufferSize = 32800;

// The system resolver cannot be interrupted, not even through Asio's
// cancellation, so the lookup runs on a thread of its own that is left behind
// when the time runs out; it ends with getaddrinfo and frees its state then.
tcp::resolver::results_type Resolve(const std::string& host, const std::string& port,
                                    std::chrono::milliseconds timeout)
{
    struct Lookup
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        error_code error;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        boost::asio::io_context context;
        tcp::resolver resolver(context);
        error_code error;
        auto results = resolver.resolve(host, port, tcp::resolver::address_configured, error);
        {
            std::lock_guard lock(lookup->mutex);
            lookup->error = error;
            lookup->results = std::move(results);
            lookup->finished = true;
        }
        lookup->done.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
        throw system_error(boost::asio::error::timed_out, "resolve");
    }
    if (lookup->error) {
        throw system_error(lookup->error, "resolve");
    }
    return lookup->results;
}

} // namespace

struct Client::Connection
{
    explicit Connection(std::uint32_t maxPacketLength) : socket(context), assembler(maxPacketLength) {}

    // Runs the one started operation until it completes or the deadline
    // passes. On expiry the socket is closed, which completes the operation
    // with an error, and the handler runs before this returns.
    bool CompletedBefore(Clock::time_point deadline)
    {
        context.restart();
        context.run_until(deadline);
        if (context.stopped()) {
            return true;
        }
        error_code ignored;
        socket.close(ignored);
        context.run();
        return false;
    }

    void ConnectTo(const tcp::endpoint& endpoint, std::chrono::milliseconds timeout, error_code& error)
    {
        error_code ignored;
        socket.close(ignored);
        error = boost::asio::error::would_block;
        socket.async_connect(endpoint, [&error](const error_code& result) { error = result; });
        if (!CompletedBefore(Clock::now() + timeout)) {
            error = boost::asio::error::timed_out;
        }
    }

    void Wait(tcp::socket::wait_type type, Clock::time_point deadline, const char* location)
    {
        error_code error = boost::asio::error::would_block;
        socket.async_wait(type, [&error](const error_code& result) { error = result; });
        if (!CompletedBefore(deadline)) {
            throw system_error(boost::asio::error::timed_out, location);
        }
        if (error) {
            throw system_error(error, location);
        }
    }

    // Each wait for room gets the whole time afresh: what counts is that the
    // server keeps taking bytes.
    void WriteAll(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout)
    {
        while (size > 0) {
            error_code error;
            const std::size_t written = socket.write_some(boost::asio::buffer(data, size), error);
            if (error == boost::asio::error::would_block) {
                Wait(tcp::socket::wait_write, Clock::now() + timeout, "write");
                continue;
            }
            if (error) {
                throw system_error(error, "write");
            }
            data += written;
            size -= written;
        }
    }

    // One read of whatever the system has, up to the read buffer's size.
    std::size_t ReadSome(const ClientLimits& limits)
    {
        const bool floor = limits.minReceiveRate > 0;
        for (;;) {
            error_code error;
            const std::size_t read = socket.read_some(boost::asio::buffer(readBuffer), error);
            if (error == boost::asio::error::would_block) {
                auto allowed = Clock::duration(heard ? limits.receiveTimeout : limits.firstReplyTimeout);
                if (floor) {
                    allowed = std::min(allowed, credit);
                }
                const auto before = Clock::now();
                Wait(tcp::socket::wait_read, before + allowed, "read_some");
                if (floor) {
                    credit -= Clock::now() - before;
                }
                continue;
            }
            if (error) {
                throw system_error(error, "read_some");
            }
            if (floor) {
                const auto cap = Clock::duration(limits.receiveTimeout);
                const auto earned = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(read) / limits.minReceiveRate));
                credit = std::min(std::min(credit, cap) + earned, cap);
            }
            heard = true;
            return read;
        }
    }

    // A request renews the time its replies may take to come.
    void Requested(const ClientLimits& limits)
    {
        credit = std::max(credit, Clock::duration(limits.requestGrace));
    }

    boost::asio::io_context context;
    tcp::socket socket;
    std::array<std::uint8_t, ReadBufferSize> readBuffer{};
    PacketAssembler assembler;
    bool connected = false;
    // A packet above the caller's limit was refused.
    bool lengthRefused = false;
    // Packets sent since StartBatch, written at EndBatch.
    bool batching = false;
    protocol::Buffer batch;
    // Whether the server has sent anything yet.
    bool heard = false;
    // The time that waits for replies may still take.
    Clock::duration credit = Clock::duration::zero();
};

Client::Client(std::string host, std::string port, ClientLimits limits)
    : host(std::move(host)), port(std::move(port)), limits(limits),
      connection(std::make_unique<Connection>(limits.maxPacketLength))
{
    connection->credit = this->limits.firstReplyTimeout;
    Connect();
}

Client::~Client()
{
    if (connection->connected) {
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
    }
}

void Client::Connect()
{
    const auto endpoints = Resolve(host, port, limits.resolveTimeout);

    // Each endpoint gets the full connect time, so one that swallows the
    // attempt does not starve the ones after it.
    error_code error = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        connection->ConnectTo(entry.endpoint(), limits.connectTimeout, error);
        if (!error) {
            break;
        }
    }
    if (error) {
        throw system_error(error, "connect");
    }
    connection->connected = true;

    // Requests are small and each waits for its reply; Nagle's delay would
    // only hold the request back behind the hello.
    connection->socket.set_option(tcp::no_delay(true), error);
    // Reads and writes try the socket first and wait (with a deadline) only
    // when it has nothing to give.
    connection->socket.non_blocking(true, error);
    if (error) {
        throw system_error(error, "connect");
    }

    protocol::OPacket hello(false, aus::PacketKind::Hello);
    hello << aus::LauncherVersion;
    Send(hello);
}

void Client::Send(protocol::OPacket packet)
{
    const auto buffer = packet.Finish();
    if (connection->batching) {
        connection->batch.insert(connection->batch.end(), buffer->begin(), buffer->end());
        return;
    }
    Write(buffer->data(), buffer->size());
}

void Client::StartBatch()
{
    connection->batching = true;
}

void Client::EndBatch()
{
    connection->batching = false;
    if (connection->batch.empty()) {
        return;
    }
    const auto batch = std::move(connection->batch);
    connection->batch.clear();
    Write(batch.data(), batch.size());
}

void Client::Write(const std::uint8_t* data, std::size_t size)
{
    connection->WriteAll(data, size, limits.sendTimeout);
    connection->Requested(limits);
}

protocol::IPacketPtr Client::Receive()
{
    return Receive(limits.maxPacketLength);
}

protocol::IPacketPtr Client::Receive(std::uint32_t maxLength)
{
    auto& assembler = connection->assembler;
    // Replies to later requests may already be queued behind the one asked
    // for, so the caller's limit holds for the next packet only; its length
    // is checked as soon as it is known, before its body takes more than a
    // read's worth of memory.
    const std::uint32_t limit = std::min(maxLength, limits.maxPacketLength);
    const auto refuse = [this] {
        connection->lengthRefused = true;
        BOOST_THROW_EXCEPTION(PacketTooLong() << protocol::TagPacketCorrupted(protocol::InvalidPacketSize));
    };
    if (connection->lengthRefused) {
        // The stream's position was lost with the refused packet.
        BOOST_THROW_EXCEPTION(protocol::IO_Error()
                              << protocol::TagPacketCorrupted(protocol::InvalidPacketSize));
    }
    while (!assembler.HasPacket()) {
        if (assembler.PendingLength() > limit) {
            refuse();
        }
        const std::size_t read = connection->ReadSome(limits);
        assembler.Feed(connection->readBuffer.data(), read);
    }
    auto packet = assembler.Pop();
    if (packet->Bytes().size() - protocol::LengthFieldSize > limit) {
        refuse();
    }
    return packet;
}

} // namespace network::common

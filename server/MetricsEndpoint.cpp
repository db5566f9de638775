/*
 * Serves the metrics over HTTP. The endpoint accepts sockets on their own strands and keeps each
 * live connection in a set under its mutex, up to MaxConnections. A connection arms one deadline,
 * reads until ParseHttpRequestHead gives a verdict, writes a single reply, half-closes and drains.
 * On an error, the deadline or Stop, it closes and removes itself from the set. Stop marks the
 * endpoint stopped so no new connection is taken, closes the acceptor and posts Close to each live
 * connection.
 */
#include "MetricsEndpoint.hpp"

#include "HttpRequestHead.hpp"
#include "Log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace aus::server {

MetricsEndpoint::MetricsEndpoint(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at,
                                 std::function<std::string()> render)
    : io(io), acceptor(boost::asio::make_strand(io)), render(std::move(render))
{
    try {
        acceptor.open(at.protocol());
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen();
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("--metrics: listen on " + at.address().to_string() + " port " +
                                 std::to_string(at.port()) + ": " + error.code().message());
    }
    // Read back so that port 0 yields the port the system chose.
    endpoint = acceptor.local_endpoint();
}

void MetricsEndpoint::Start()
{
    // Posted so that every use of the acceptor runs on its strand, as the close in Stop does too.
    boost::asio::post(acceptor.get_executor(), [this] { Accept(); });
}

void MetricsEndpoint::Accept()
{
    acceptor.async_accept(boost::asio::make_strand(io), [this](const boost::system::error_code& error,
                                                               boost::asio::ip::tcp::socket socket) {
        // An aborted accept or a closed acceptor ends the loop; any other error still re-arms it
        // below.
        if (error == boost::asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (!error) {
            auto connection = std::make_shared<MetricsConnection>(std::move(socket), *this);
            bool taken = false;
            {
                const std::lock_guard lock(mutex);
                if (!stopped && connections.size() < MaxConnections) {
                    connections.insert(connection);
                    taken = true;
                }
            }
            // A refused connection is never started; its only shared_ptr goes at the end of this
            // block, and the socket is closed with it.
            if (taken) {
                connection->Start();
            }
        }
        Accept();
    });
}

void MetricsEndpoint::Stop()
{
    std::vector<std::shared_ptr<MetricsConnection>> live;
    {
        const std::lock_guard lock(mutex);
        stopped = true;
        // Copied under the lock and stopped outside it; each Stop only posts Close, which later
        // takes this mutex through Remove.
        live.assign(connections.begin(), connections.end());
    }
    boost::asio::post(acceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
    for (const auto& connection : live) {
        connection->Stop();
    }
}

void MetricsEndpoint::Remove(const std::shared_ptr<MetricsConnection>& connection)
{
    const std::lock_guard lock(mutex);
    connections.erase(connection);
}

MetricsConnection::MetricsConnection(boost::asio::ip::tcp::socket socket, MetricsEndpoint& endpoint)
    : socket(std::move(socket)), timer(this->socket.get_executor()), endpoint(endpoint)
{
}

void MetricsConnection::Start()
{
    boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
        // One deadline for the whole scrape: head, reply and all.
        self->timer.expires_after(MetricsEndpoint::TimeOut);
        // Armed on the socket's strand before the first read; it completes without error only if
        // Close has not cancelled it.
        self->timer.async_wait([self](const boost::system::error_code& error) {
            if (!error) {
                self->Close();
            }
        });
        self->Read();
    });
}

void MetricsConnection::Stop()
{
    boost::asio::post(socket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void MetricsConnection::Read()
{
    const std::size_t had = received.size();
    // Grows the buffer to the cap and reads into its tail, and the handler then trims it to what
    // arrived: with 100 bytes held, at most 3996 more are read.
    received.resize(MaxHttpRequestHead);
    socket.async_read_some(
        boost::asio::buffer(received.data() + had, MaxHttpRequestHead - had),
        [self = shared_from_this(), had](const boost::system::error_code& error, std::size_t bytes) {
            self->received.resize(had + bytes);
            self->OnRead(error, bytes);
        });
}

void MetricsConnection::OnRead(const boost::system::error_code& error, std::size_t)
{
    // The deadline may have closed the connection while this read was pending.
    if (closed) {
        return;
    }
    if (error) {
        Close();
        return;
    }
    const HttpHead head = ParseHttpRequestHead(received);
    switch (head.state) {
    // Never reached with a full buffer: 4096 bytes without an end of head give Refused instead, so
    // each new read has room.
    case HttpHeadState::NeedMore:
        Read();
        return;
    case HttpHeadState::Refused:
        Reply(head.status, "", head.status + "\n");
        return;
    case HttpHeadState::Complete:
        break;
    }
    // The path is checked first, so a POST to another path gets 404, not 405.
    if (head.path != "/metrics") {
        Reply("404 Not Found", "", "Only /metrics is served here.\n");
    } else if (head.method != "GET") {
        Reply("405 Method Not Allowed", "Allow: GET\r\n", "Only GET is served here.\n");
    } else {
        try {
            Reply("200 OK", "", endpoint.Render());
        } catch (const std::exception& failure) {
            Log(std::string("metrics: ") + failure.what());
            Reply("500 Internal Server Error", "", "The metrics could not be gathered.\n");
        }
    }
}

void MetricsConnection::Reply(const std::string& status, const std::string& extraFields,
                              const std::string& body)
{
    // Kept in a member because async_write still reads it after Reply returns; only the 200 reply
    // names the Prometheus text format version.
    reply = "HTTP/1.1 " + status + "\r\nContent-Type: " +
            (status == "200 OK" ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraFields +
            "\r\n" + body;
    boost::asio::async_write(
        socket, boost::asio::buffer(reply),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (error) {
                self->Close();
                return;
            }
            boost::system::error_code ignored;
            // Only sending is shut, so the client sees the end of the reply while its remaining
            // bytes are still read.
            self->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            self->Drain();
        });
}

void MetricsConnection::Drain()
{
    // Closing with request bytes still unread would reset the connection and
    // could take the reply with it: read them away until the client closes
    // or the deadline passes.
    received.resize(MaxHttpRequestHead);
    socket.async_read_some(boost::asio::buffer(received),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (error) {
                                   self->Close();
                               } else {
                                   self->Drain();
                               }
                           });
}

void MetricsConnection::Close()
{
    // Close can be reached from the timer, a read, a write and Stop; the flag makes every call
    // after the first do nothing.
    if (closed) {
        return;
    }
    closed = true;
    timer.cancel();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Done last, so the set stops holding the connection; the shared pointers in pending handlers
    // keep it alive until those run.
    endpoint.Remove(shared_from_this());
}

} // namespace aus::server

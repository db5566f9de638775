#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace aus::server {

class MetricsConnection;

// The scrape endpoint: a tiny HTTP/1.0 and 1.1 responder on the server's own
// threads that answers GET /metrics with the text `render` gives and every
// other request with an error status, one request per connection.
class MetricsEndpoint
{
public:
    // Scrapes served at once; more are closed at once.
    static constexpr std::size_t MaxConnections = 16;
    // Longest wait for a request head and for its reply to be taken.
    static constexpr std::chrono::seconds TimeOut{5};

    // Binds at once; throws std::runtime_error naming the address when it cannot.
    MetricsEndpoint(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at,
                    std::function<std::string()> render);
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    const boost::asio::ip::tcp::endpoint& Endpoint() const { return endpoint; }
    void Start();
    // Closes the listening socket and every scrape in flight; safe from any thread.
    void Stop();

    // For connections: the page and the end of one.
    std::string Render() const { return render(); }
    void Remove(const std::shared_ptr<MetricsConnection>& connection);

private:
    void Accept();

    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::endpoint endpoint;
    std::function<std::string()> render;
    std::mutex mutex;
    std::set<std::shared_ptr<MetricsConnection>> connections;
    bool stopped = false;
};

// One scrape: reads the request head, writes the reply, closes.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection>
{
public:
    MetricsConnection(boost::asio::ip::tcp::socket socket, MetricsEndpoint& endpoint);

    void Start();
    void Stop();

private:
    void Read();
    void OnRead(const boost::system::error_code& error, std::size_t bytes);
    void Reply(const std::string& status, const std::string& extraFields, const std::string& body);
    void Drain();
    void Close();

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    MetricsEndpoint& endpoint;
    std::string received;
    std::string reply;
    bool closed = false;
};

} // namespace aus::server

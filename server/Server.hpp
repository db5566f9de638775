#pragma once

#include "ConnectionManager.hpp"
#include "Metrics.hpp"
#include "MetricsEndpoint.hpp"
#include "NameEncoding.hpp"
#include "Options.hpp"
#include "Session.hpp"
#include "SnapshotStore.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <thread>

namespace aus::server {

// The listening socket, the live sessions, the published snapshot and the
// signals that reload (SIGHUP) or stop (SIGTERM, SIGINT) them.
class Server
{
public:
    // Takes the first snapshot and binds the listening socket; throws when either fails.
    explicit Server(const Options& options);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    const boost::asio::ip::tcp::endpoint& Endpoint() const { return endpoint; }
    // Serves until stopped by a signal; returns once every connection has ended.
    void Run();

private:
    void Listen();
    void Accept();
    void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void WaitForSignal();
    void Reload();
    void ReloadLoop();
    void Stop();
    void AwaitSessions(std::chrono::steady_clock::time_point deadline);
    std::string RenderMetrics() const;

    Options options;
    NameEncoding names;
    SessionLimits limits;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::signal_set signals;
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::endpoint endpoint;
    SnapshotStore snapshots;
    ConnectionManager connections;
    Metrics metrics;
    std::unique_ptr<MetricsEndpoint> metricsEndpoint;
    bool stopping = false;

    // Snapshots are taken off the serving threads; hashing may take a while.
    std::mutex reloadMutex;
    std::thread reloadThread;
    bool reloadRunning = false;
    bool reloadAgain = false;
};

} // namespace aus::server

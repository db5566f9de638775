/*
 * Runs the update server. The constructor takes and publishes the first snapshot, binds the
 * listener and registers signals. Run queues the accept and the signal wait, then runs the
 * io_context on options.threads threads. The acceptor, signal set and timer share one strand, so
 * OnAccept, the signal handler and AwaitSessions never run at the same time, while each accepted
 * socket gets its own strand. SIGHUP rebuilds the snapshot on a background thread; SIGINT or
 * SIGTERM stops gracefully, and a second stop signal closes every connection at once.
 */
#include "Server.hpp"

#include "Log.hpp"
#include "Snapshot.hpp"
#include "release/ReleaseText.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

namespace aus::server {

namespace {

// The pause before accepting again after an accept error.
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
// How often AwaitSessions rechecks the open-connection count during shutdown.
constexpr auto ShutdownPollInterval = std::chrono::milliseconds(20);

std::string Describe(const boost::asio::ip::tcp::endpoint& endpoint)
{
    if (endpoint.address().is_v6()) {
        return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void LogRelease(const Snapshot& snapshot)
{
    const auto& statement = snapshot.Release();
    if (!statement) {
        Log("snapshot of " + snapshot.Directory().string() +
            ": no release statement; launchers with keys refuse it");
        return;
    }
    Log("snapshot of " + snapshot.Directory().string() + ": signed " + release::Describe(*statement));
    // validUntil is compared with the current time in whole seconds. A statement is reported
    // expired once that time has passed it.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    if (statement->validUntil < now) {
        Log("snapshot of " + snapshot.Directory().string() + ": the release statement expired " +
            release::UtcText(statement->validUntil) +
            "; launchers with keys refuse it until it is signed again");
    }
}

void LogSnapshot(const Snapshot& snapshot)
{
    for (const std::string& line : snapshot.LeftOut()) {
        Log("snapshot " + snapshot.Directory().string() + ": left out " + line);
    }
    char seconds[32];
    // Prints the duration with millisecond precision, for example "1.234 s".
    std::snprintf(seconds, sizeof seconds, "%.3f s",
                  std::chrono::duration<double>(snapshot.TimeTaken()).count());
    const auto& version = snapshot.DeploymentVersion();
    Log("snapshot of " + snapshot.Directory().string() + ": version " + std::to_string(version.major) + "." +
        std::to_string(version.minor) + "." + std::to_string(version.revision) + ", " +
        std::to_string(snapshot.Entries().size()) + " files, " + std::to_string(snapshot.TotalBytes()) +
        " bytes, " + std::to_string(snapshot.FilesHashed()) + " hashed, " +
        std::to_string(snapshot.LeftOut().size()) + " left out, list reply " +
        std::to_string(snapshot.ListReply()->size()) + " bytes, took " + seconds);
    LogRelease(snapshot);
}

} // namespace

// An exception from this first Take is not caught here, so the server is not built without a
// snapshot. A failed reload, by contrast, keeps the previous snapshot. The limits are copied once
// and handed to every session made later.
Server::Server(const Options& options)
    : options(options), names(options.nameEncoding), acceptor(boost::asio::make_strand(io)),
      signals(acceptor.get_executor()), timer(acceptor.get_executor())
{
    limits.chunkSize = options.chunkSize;
    limits.idleTimeout = options.idleTimeout;
    limits.writeTimeout = options.writeTimeout;
    limits.minDownloadRate = options.minDownloadRate;
    limits.maxConnectionsPerPeer = options.maxConnectionsPerPeer;

    auto snapshot =
        Snapshot::Take(options.deploymentDir, names, CacheUpdate::Write, StatementUse::Serve,
                       options.blockDigests ? BlockDigestService::Offered : BlockDigestService::NotOffered);
    LogSnapshot(*snapshot);
    snapshots.Publish(std::move(snapshot));
    metrics.SnapshotPublished();
    Listen();
    if (options.metrics) {
        metricsEndpoint =
            std::make_unique<MetricsEndpoint>(io, *options.metrics, [this] { return RenderMetrics(); });
    }
    // The signals are registered here, but they are only waited for once Run calls WaitForSignal.
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.add(SIGHUP);
}

// The reload thread uses `this`, so it is joined before the members go away.
Server::~Server()
{
    if (reloadThread.joinable()) {
        reloadThread.join();
    }
}

void Server::Listen()
{
    using boost::asio::ip::tcp;
    const auto open = [this](const tcp::endpoint& wanted) {
        acceptor.open(wanted.protocol());
        // On the IPv6 wildcard, turning v6_only off lets the same socket take IPv4 connections,
        // which arrive as mapped addresses.
        if (wanted.address().is_v6() && wanted.address().is_unspecified()) {
            acceptor.set_option(boost::asio::ip::v6_only(false));
        }
        // This lets a restarted server bind its port while connections of the previous one still
        // linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(wanted);
        acceptor.listen(boost::asio::socket_base::max_listen_connections);
    };
    try {
        if (options.bind.empty()) {
            try {
                open(tcp::endpoint(boost::asio::ip::address_v6::any(), options.port));
            } catch (const boost::system::system_error&) {
                // No IPv6 on this host: every IPv4 interface instead.
                boost::system::error_code ignored;
                // The failed IPv6 attempt may have left the acceptor open, and opening an already
                // open acceptor fails, so it is closed first.
                acceptor.close(ignored);
                open(tcp::endpoint(boost::asio::ip::address_v4::any(), options.port));
            }
        } else {
            open(tcp::endpoint(boost::asio::ip::make_address(options.bind), options.port));
        }
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("listen on " + (options.bind.empty() ? std::string("*") : options.bind) +
                                 " port " + std::to_string(options.port) + ": " + error.code().message());
    }
    // With port 0, this holds the port the system chose; that is the port Run reports.
    endpoint = acceptor.local_endpoint();
}

void Server::Run()
{
    // These calls only queue work. Nothing runs until io.run below.
    Accept();
    WaitForSignal();
    if (metricsEndpoint) {
        metricsEndpoint->Start();
        Log("metrics on " + Describe(metricsEndpoint->Endpoint()));
    }
    const std::string line = "listening on " + Describe(endpoint) + "\n";
    // Written to stdout apart from Log, and flushed at once so that a process reading stdout sees
    // it without waiting for a buffer to fill.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    Log("listening on " + Describe(endpoint) + " with " + std::to_string(options.threads) + " threads" +
        (options.proxyFrom.Empty() ? std::string()
                                   : ", PROXY headers required from " + options.proxyFrom.Describe()));

    // An exception that escapes a handler ends that call to io.run, and the loop calls run again
    // so the thread keeps serving. run returns normally only when the io_context has no work left.
    const auto serve = [this] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& error) {
                Log(std::string("unexpected error, serving on: ") + error.what());
            }
        }
    };
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread is the last of options.threads. With threads
    // set to 0 or 1, only the calling thread serves.
    for (unsigned i = 1; i < options.threads; ++i) {
        threads.emplace_back(serve);
    }
    serve();
    for (auto& thread : threads) {
        thread.join();
    }
    // A reload started before the stop may still be taking its snapshot, so Run waits for it.
    if (reloadThread.joinable()) {
        reloadThread.join();
    }
    Log("stopped");
}

void Server::Accept()
{
    // Each accepted socket is bound to a new strand, so its session's handlers run one at a time
    // and do not hold up the acceptor's strand.
    acceptor.async_accept(boost::asio::make_strand(io), [this](const boost::system::error_code& error,
                                                               boost::asio::ip::tcp::socket socket) {
        OnAccept(error, std::move(socket));
    });
}

void Server::OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket)
{
    // operation_aborted follows acceptor.close in Stop. No new accept is queued, so accepting ends
    // here.
    if (stopping || error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        Log("accept: " + error.message());
        // Out of descriptors: give closing connections a moment instead of spinning.
        timer.expires_after(AcceptRetryDelay);
        timer.async_wait([this](const boost::system::error_code& waited) {
            if (!waited && !stopping) {
                Accept();
            }
        });
        return;
    }
    boost::system::error_code ignored;
    boost::system::error_code gone;
    // remote_endpoint fails for a socket that its peer has already reset.
    const auto peer = socket.remote_endpoint(gone);
    if (gone) {
        // Reset before it was accepted, as a balancer's health checks do:
        // nothing to serve, nothing worth a line.
        metrics.ConnectionAccepted();
        socket.close(ignored);
        Accept();
        return;
    }
    const std::string peerKey = PeerKey(peer.address());
    // A balancer's connections count for the terminal its header names.
    const bool proxied = options.proxyFrom.Contains(peer.address());
    // The global cap counts every connection, proxied ones included. Only the per-peer cap below
    // exempts balancers.
    if (connections.Count() >= options.maxConnections) {
        metrics.ConnectionRefused(Refusal::MaxConnections);
        Log("connection " + Describe(peer) + ": refused, " + std::to_string(options.maxConnections) +
            " connections open (--max-connections)");
        socket.close(ignored);
    } else if (!proxied && connections.CountFrom(peerKey) >= options.maxConnectionsPerPeer) {
        // One address must not take the slots of every other.
        metrics.ConnectionRefused(Refusal::MaxConnectionsPerPeer);
        Log("connection " + Describe(peer) + ": refused, " + std::to_string(options.maxConnectionsPerPeer) +
            " connections from " + peerKey + " open (--max-connections-per-peer)");
        socket.close(ignored);
    } else {
        // A proxied session gets an empty key and Required header mode, so it is not counted
        // against the balancer's own address.
        metrics.ConnectionAccepted();
        connections.Start(
            std::make_shared<Session>(std::move(socket), limits, snapshots, connections, metrics,
                                      proxied ? ProxyHeaderMode::Required : ProxyHeaderMode::None),
            proxied ? std::string() : peerKey);
    }
    // Every branch that got a socket queues the next accept, including the refusals.
    Accept();
}

void Server::WaitForSignal()
{
    // An error means the wait was cancelled by AwaitSessions once no connection remains. No new
    // wait is armed after that.
    signals.async_wait([this](const boost::system::error_code& error, int signal) {
        if (error) {
            return;
        }
        // Armed again first, so that stopping can cancel it.
        WaitForSignal();
        if (signal == SIGHUP) {
            // SIGHUP is ignored once stopping has begun.
            if (!stopping) {
                Log("SIGHUP: taking a new snapshot of " + options.deploymentDir);
                Reload();
            }
        } else if (!stopping) {
            Stop();
        } else {
            Log("second stop signal: closing every connection now");
            connections.StopAll(StopMode::Now);
        }
    });
}

void Server::Reload()
{
    // Reload runs on the signal strand while ReloadLoop runs on its own thread; the mutex guards
    // the flags between them. A SIGHUP that arrives during a reload only sets reloadAgain, so any
    // number of them lead to a single further pass.
    const std::lock_guard lock(reloadMutex);
    if (reloadRunning) {
        reloadAgain = true;
        return;
    }
    reloadRunning = true;
    if (reloadThread.joinable()) {
        // Finished: it cleared reloadRunning on its way out.
        reloadThread.join();
    }
    // The thread holds `this`; Run, the destructor and the next Reload join it.
    reloadThread = std::thread(&Server::ReloadLoop, this);
}

void Server::ReloadLoop()
{
    for (;;) {
        try {
            auto snapshot = Snapshot::Take(
                options.deploymentDir, names, CacheUpdate::Write, StatementUse::Serve,
                options.blockDigests ? BlockDigestService::Offered : BlockDigestService::NotOffered);
            LogSnapshot(*snapshot);
            // Publish replaces the snapshot that sessions read. When Take throws, the previous
            // snapshot stays published.
            snapshots.Publish(std::move(snapshot));
            metrics.SnapshotPublished();
            metrics.Rescanned(true);
        } catch (const std::exception& error) {
            metrics.Rescanned(false);
            Log("snapshot of " + options.deploymentDir +
                " failed, still serving the previous one: " + error.what());
        }
        // This check and the clearing of reloadRunning happen under the lock that Reload takes, so
        // a SIGHUP is never lost. Either it has already set reloadAgain, or it sees reloadRunning
        // false and starts a new thread.
        const std::lock_guard lock(reloadMutex);
        if (!reloadAgain) {
            reloadRunning = false;
            return;
        }
        reloadAgain = false;
    }
}

void Server::Stop()
{
    // OnAccept, the accept-retry timer and the signal handler read this flag.
    stopping = true;
    Log("stopping: no new connections; transfers in flight get " +
        std::to_string(options.shutdownGrace.count()) + " ms");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Cancels a pending accept retry. AwaitSessions then reuses the timer for its polling.
    timer.cancel();
    if (metricsEndpoint) {
        metricsEndpoint->Stop();
    }
    // AfterRequest lets requests already in progress finish within the grace period.
    connections.StopAll(StopMode::AfterRequest);
    AwaitSessions(std::chrono::steady_clock::now() + options.shutdownGrace);
}

std::string Server::RenderMetrics() const
{
    return metrics.Render(connections.Count(), connections.PeerCount(), *snapshots.Current());
}

void Server::AwaitSessions(std::chrono::steady_clock::time_point deadline)
{
    if (connections.Count() == 0) {
        signals.cancel();
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        connections.StopAll(StopMode::Now);
    }
    timer.expires_after(ShutdownPollInterval);
    timer.async_wait([this, deadline](const boost::system::error_code& error) {
        // An error means the timer was cancelled, which ends the polling.
        if (!error) {
            AwaitSessions(deadline);
        }
    });
}

} // namespace aus::server

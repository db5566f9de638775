#pragma once

#include "ProxySources.hpp"
#include "release/ReleaseStatement.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace aus::server {

// How one aus-server process runs: what it serves, where and within which limits.
struct Options
{
    std::string deploymentDir;
    // Empty: every interface (IPv6 and IPv4 where the system allows both).
    std::string bind;
    std::uint16_t port = 3003;
    unsigned threads = 2;
    // Data bytes per download reply packet. 32 KiB keeps each packet within the
    // launcher's 32800-byte read buffer.
    std::uint32_t chunkSize = 32 * 1024;
    std::size_t maxConnections = 10000;
    // Connections served at once from one peer address (IPv6: one /64). A
    // launcher holds at most six (the list and five downloads), so a room of
    // 40 terminals behind one router fits even when all update at once, and
    // one address can take no more than a fortieth of the default slots.
    std::size_t maxConnectionsPerPeer = 256;
    // Longest wait for the hello or the next complete request.
    std::chrono::milliseconds idleTimeout{60000};
    // Longest time a client may take no reply bytes.
    std::chrono::milliseconds writeTimeout{30000};
    // Bytes per second a client must take a download reply at, counted from
    // the reply's start after a grace of one write time-out; 0: no floor. Off
    // by default: five downloads sharing a slow venue line each get little.
    std::uint32_t minDownloadRate = 0;
    // Empty: names as stored; else the iconv name of the terminals' code page.
    std::string nameEncoding;
    // Balancers whose connections must start with a PROXY header naming the
    // terminal; empty: no header is accepted from anyone.
    ProxySources proxyFrom;
    // Where the Prometheus scrape endpoint listens; empty: nowhere.
    std::optional<boost::asio::ip::tcp::endpoint> metrics;
    // Whether launchers are offered the digests of their files' blocks.
    bool blockDigests = true;
    // How long transfers in flight may go on after SIGTERM or SIGINT.
    std::chrono::milliseconds shutdownGrace{5000};
    // --check only. The keys launchers pin: a statement signed by another key,
    // or none at all, fails the check as it fails those launchers.
    std::vector<release::PublicKey> releaseKeys;
    // --check only: a deployment without a statement fails the check.
    bool requireSigned = false;
};

enum class CommandLineAction
{
    Serve,
    ShowHelp,
    // Lists what a snapshot of the deployment would leave out and what is
    // wrong with its release statement, then exits.
    Check,
};

struct CommandLine
{
    CommandLineAction action = CommandLineAction::Serve;
    Options options;
};

// A command line that cannot be served; the text names the option.
struct OptionsError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The --help text: usage and every option with its default.
std::string HelpText();

} // namespace aus::server

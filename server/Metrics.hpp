#pragma once

#include "aus/ErrorCode.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace aus::server {

class Snapshot;

enum class Refusal
{
    MaxConnections,
    MaxConnectionsPerPeer,
    ProxyHeader,
};

// What the server counts for the operator's scraper. Every method is safe from
// any thread; counters only grow.
class Metrics
{
public:
    // Distinct launcher versions kept apart; more are counted as "other", so a
    // peer cannot grow the scrape by inventing versions.
    static constexpr std::size_t MaxLauncherVersions = 64;

    void ConnectionAccepted();
    void ConnectionRefused(Refusal reason);
    // A complete request that was understood, by its kind byte.
    void RequestServed(std::uint8_t kind);
    void RequestMalformed();
    // One reply to a request of `kind`: ok, or the error it carried.
    void Replied(std::uint8_t kind, std::optional<aus::error_code> error);
    void BytesSent(std::uint64_t bytes);
    void LauncherSeen(const std::string& version);
    void SnapshotPublished();
    // One rescan of the deployment after the first snapshot (SIGHUP).
    void Rescanned(bool succeeded);

    // The Prometheus text format of every counter, the connections open now
    // and the snapshot being served.
    std::string Render(std::size_t connectionsOpen, std::size_t peersOpen, const Snapshot& current) const;

private:
    std::atomic<std::uint64_t> accepted{0};
    std::array<std::atomic<std::uint64_t>, 3> refused{};
    std::array<std::atomic<std::uint64_t>, 256> requests{};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> rescans{0};
    std::atomic<std::uint64_t> rescanFailures{0};
    std::atomic<std::int64_t> publishedAt{0};

    // Few, and one per request at most: one mutex for both.
    mutable std::mutex mutex;
    // (kind, error code or 0 for ok) -> replies
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint64_t> replies;
    std::map<std::string, std::uint64_t> launchers;
};

} // namespace aus::server

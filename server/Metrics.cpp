/*
 * Counts connection, request and reply events from any thread and renders them, with the served
 * snapshot's figures, in the Prometheus text format. Plain counts are relaxed atomics. The reply
 * and launcher tallies live in maps guarded by one mutex, which Render holds only while walking
 * those maps. Kinds and error codes are kept as raw bytes and get label names only when rendered.
 */
#include "Metrics.hpp"

#include "Snapshot.hpp"
#include "aus/PacketKind.hpp"

#include <sstream>

namespace aus::server {

namespace {

// Request kinds by name; a kind not listed is counted as "kind_N".
struct KindName
{
    aus::PacketKind kind;
    const char* name;
};
// Kinds listed here appear in the scrape even at zero; any other kind appears only once it has
// been counted.
constexpr KindName KindNames[] = {
    {aus::PacketKind::Hello, "hello"},
    {aus::PacketKind::FileList, "file_list"},
    {aus::PacketKind::Download, "download"},
    {aus::PacketKind::BlockDigests, "block_digests"},
};

struct ErrorName
{
    aus::error_code code;
    const char* name;
};
constexpr ErrorName ErrorNames[] = {
    {aus::error_code::UnknownFile, "unknown_file"},
    {aus::error_code::OffsetBeyondEnd, "offset_beyond_end"},
    {aus::error_code::FileUnreadable, "file_unreadable"},
    {aus::error_code::FileChanged, "file_changed"},
};

// A kind byte of 7 that is not listed yields "kind_7"; Render tells named kinds apart by that
// prefix.
std::string KindLabel(std::uint8_t kind)
{
    for (const auto& known : KindNames) {
        if (static_cast<std::uint8_t>(known.kind) == kind) {
            return known.name;
        }
    }
    return "kind_" + std::to_string(kind);
}

std::string ResultLabel(std::uint8_t code)
{
    // 0 stands for ok because Replied stores a reply without an error as 0.
    if (code == 0) {
        return "ok";
    }
    for (const auto& known : ErrorNames) {
        if (static_cast<std::uint8_t>(known.code) == code) {
            return known.name;
        }
    }
    return "error_" + std::to_string(code);
}

std::int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Describe(std::ostream& out, const char* name, const char* type, const char* help)
{
    // For example, "# HELP x Help.\n# TYPE x gauge\n".
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

template <typename Value>
void Sample(std::ostream& out, const char* name, const std::string& labels, Value value)
{
    out << name;
    // Empty labels give a bare "name value" line, with no braces.
    if (!labels.empty()) {
        out << '{' << labels << '}';
    }
    out << ' ' << value << '\n';
}

} // namespace

void Metrics::ConnectionAccepted()
{
    accepted.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ConnectionRefused(Refusal reason)
{
    // Indexed by the Refusal value; `refused` has one slot per enumerator, and Render names the
    // slots in the same order.
    refused[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::RequestServed(std::uint8_t kind)
{
    // Any byte indexes one of the 256 slots, so every kind has its own counter.
    requests[kind].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::RequestMalformed()
{
    malformed.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::Replied(std::uint8_t kind, std::optional<aus::error_code> error)
{
    const std::uint8_t code = error ? static_cast<std::uint8_t>(*error) : 0;
    const std::lock_guard lock(mutex);
    // operator[] starts a new (kind, code) pair at 0 before counting it.
    ++replies[{kind, code}];
}

void Metrics::BytesSent(std::uint64_t bytes)
{
    bytesSent.fetch_add(bytes, std::memory_order_relaxed);
}

void Metrics::LauncherSeen(const std::string& version)
{
    const std::lock_guard lock(mutex);
    const auto found = launchers.find(version);
    if (found != launchers.end()) {
        ++found->second;
    } else if (launchers.size() < MaxLauncherVersions) {
        launchers.emplace(version, 1);
    } else {
        ++launchers["other"];
    }
}

void Metrics::SnapshotPublished()
{
    // Stored as whole seconds since the epoch; Render subtracts it from the current time to give
    // the release age.
    publishedAt.store(NowSeconds(), std::memory_order_relaxed);
}

void Metrics::Rescanned(bool succeeded)
{
    rescans.fetch_add(1, std::memory_order_relaxed);
    // A failed rescan counts in both totals.
    if (!succeeded) {
        rescanFailures.fetch_add(1, std::memory_order_relaxed);
    }
}

std::string Metrics::Render(std::size_t connectionsOpen, std::size_t peersOpen, const Snapshot& current) const
{
    std::ostringstream out;
    Describe(out, "aus_server_connections_open", "gauge", "Connections being served now.");
    Sample(out, "aus_server_connections_open", "", connectionsOpen);
    Describe(out, "aus_server_peers_open", "gauge",
             "Terminal addresses (IPv6: /64) with a connection open; behind a balancer, the terminals' own.");
    Sample(out, "aus_server_peers_open", "", peersOpen);
    Describe(out, "aus_server_connections_total", "counter", "Connections accepted.");
    Sample(out, "aus_server_connections_total", "", accepted.load(std::memory_order_relaxed));
    Describe(out, "aus_server_connections_refused_total", "counter",
             "Connections closed at once, by the limit or check that refused them.");
    // Same order as the Refusal enumerators that index `refused`.
    const char* reasons[] = {"max_connections", "max_connections_per_peer", "proxy_header"};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        Sample(out, "aus_server_connections_refused_total", std::string("reason=\"") + reasons[i] + '"',
               refused[i].load(std::memory_order_relaxed));
    }

    Describe(out, "aus_server_requests_total", "counter", "Requests understood, by kind.");
    for (std::size_t kind = 0; kind < requests.size(); ++kind) {
        const auto count = requests[kind].load(std::memory_order_relaxed);
        // True when the kind has a name, that is, when its label does not start with "kind_".
        const bool named = KindLabel(static_cast<std::uint8_t>(kind)).rfind("kind_", 0) != 0;
        if (count != 0 || named) {
            Sample(out, "aus_server_requests_total",
                   "kind=\"" + KindLabel(static_cast<std::uint8_t>(kind)) + '"', count);
        }
    }
    Describe(out, "aus_server_requests_malformed_total", "counter",
             "Requests that closed their connection: too long, of an unknown kind or malformed.");
    Sample(out, "aus_server_requests_malformed_total", "", malformed.load(std::memory_order_relaxed));
    Describe(out, "aus_server_sent_bytes_total", "counter", "Bytes written to launchers.");
    Sample(out, "aus_server_sent_bytes_total", "", bytesSent.load(std::memory_order_relaxed));
    {
        const std::lock_guard lock(mutex);
        Describe(out, "aus_server_replies_total", "counter",
                 "Replies by request kind and result (ok or the error code the reply carried).");
        // The map orders its keys by kind and then by result code, so the lines come out sorted
        // that way.
        for (const auto& [key, count] : replies) {
            Sample(out, "aus_server_replies_total",
                   "kind=\"" + KindLabel(key.first) + "\",result=\"" + ResultLabel(key.second) + '"', count);
        }
        Describe(out, "aus_server_launchers_total", "counter",
                 "Hellos by the launcher version they carried (past 64 versions: \"other\").");
        for (const auto& [version, count] : launchers) {
            Sample(out, "aus_server_launchers_total", "version=\"" + version + '"', count);
        }
    }

    const auto& version = current.DeploymentVersion();
    Describe(out, "aus_server_release_info", "gauge", "The manifest version of the release being served.");
    // A constant 1 whose label carries the version: major 1, minor 4 and revision 2 give
    // version="1.4.2".
    Sample(out, "aus_server_release_info",
           "version=\"" + std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
               std::to_string(version.revision) + '"',
           1);
    Describe(out, "aus_server_release_files", "gauge", "Files in the release being served.");
    Sample(out, "aus_server_release_files", "", current.Entries().size());
    Describe(out, "aus_server_release_bytes", "gauge", "Bytes of the files in the release being served.");
    Sample(out, "aus_server_release_bytes", "", current.TotalBytes());
    Describe(out, "aus_server_block_digests_hashed_blocks", "gauge",
             "Blocks of the release being served hashed for block-digest replies its stored digests lack.");
    Sample(out, "aus_server_block_digests_hashed_blocks", "", current.Computed().BlocksHashed());
    Describe(out, "aus_server_block_digests_held_bytes", "gauge",
             "Memory holding the block digests hashed for replies, bounded to 64 MiB.");
    Sample(out, "aus_server_block_digests_held_bytes", "", current.Computed().BytesHeld());
    Describe(out, "aus_server_release_age_seconds", "gauge",
             "Seconds since the release being served was published (the last good scan).");
    // Published at second 1000 and rendered at second 1060, this gives 60.
    Sample(out, "aus_server_release_age_seconds", "",
           NowSeconds() - publishedAt.load(std::memory_order_relaxed));
    Describe(out, "aus_server_rescans_total", "counter", "Rescans of the deployment (SIGHUP).");
    Sample(out, "aus_server_rescans_total", "", rescans.load(std::memory_order_relaxed));
    Describe(out, "aus_server_rescan_failures_total", "counter",
             "Rescans that failed; the previous release is still served.");
    Sample(out, "aus_server_rescan_failures_total", "", rescanFailures.load(std::memory_order_relaxed));
    return out.str();
}

} // namespace aus::server

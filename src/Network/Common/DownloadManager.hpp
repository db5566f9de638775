#pragma once

#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace network::common {

class Client;

// A job whose connection is lost (reset, closed, refused, or silent too long
// after it brought data) runs again on a new connection, after a pause that
// starts at `firstRetryPause` and doubles, at most `retries` times in a row. A
// connection that timed out without bringing a byte is not tried again. Three retries after 0.5, 1 and 2 s
// ride out a server restarted by its service manager or a balancer moving the
// terminal to another server. How long the transfers take is bounded only by
// their progress (ClientLimits): a slow link finishes whatever it has to move.
struct DownloadLimits
{
    unsigned retries = 3;
    std::chrono::milliseconds firstRetryPause{500};
    // Requests a connection carries at once. Above 1 only with a server that
    // offered to answer requests sent ahead of their replies.
    std::size_t requestsInFlight = 1;
};

// Runs the download jobs of many files on up to five threads, each over its
// own connection to the server of `client`.
class DownloadManager
{
public:
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    static constexpr std::uint64_t PartSize = 2097152;
    static constexpr unsigned MaxThreads = 5;
    // Requests a connection carries at most, with a server that takes them
    // ahead, and the bytes that the whole files behind the job being received
    // may fetch: small files cost no round trip each, and at the end of a run
    // no worker holds much that the others could have taken.
    static constexpr std::size_t MaxRequestsInFlight = 16;
    static constexpr std::uint64_t MaxBytesWaiting = 1048576;

    explicit DownloadManager(std::shared_ptr<Client> client, DownloadLimits limits = {});
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Queues the file: one job for a file of up to PartSize bytes, parts of
    // PartSize above. The jobs are made as the workers reach them, so a file
    // listed with a huge size costs no more than a small one. Call before Run.
    void Add(const FilePtr& file);
    // Queues one job of the caller's making that writes `file` whole.
    void Add(const FilePtr& file, std::unique_ptr<DownloadTask> job);
    // Runs every queued job and returns how many completed. `progress` is
    // called on the worker threads, possibly on several at once. Returns only
    // after every worker has ended; then throws std::runtime_error with the text
    // of the first failed worker, in creation order. A job is tried again only
    // after a lost connection; a refusal or a wrong reply ends it.
    unsigned Run(const Progress& progress);

private:
    using OnChunk = std::function<void(std::uint64_t)>;

    // A job a worker has taken, with the bytes it fetches.
    struct Taken
    {
        std::unique_ptr<DownloadTask> job;
        std::uint64_t bytes = 0;
    };
    // The jobs a worker has taken, oldest first: the first is the one whose
    // replies come next; `sent` marks those asked for on the current connection.
    struct InFlight
    {
        Taken taken;
        bool sent = false;
    };
    using Window = std::deque<InFlight>;

    unsigned Work(const Progress& progress);
    // Takes jobs while the window has room: any job into an empty one, behind
    // others only a one-request job that keeps the window within its bounds.
    void TopUp(Window& window);
    // Connects when needed (a failure of the worker's first connect is `lost`)
    // and asks for every job of the window not yet asked for on this connection.
    void SendWindow(Window& window, std::unique_ptr<Client>& connection, std::exception_ptr& lost);
    // A worker's connection, to the server of the model connection.
    std::unique_ptr<Client> Connect() const;
    // The pause before retry number `retry` (from 0), or nothing when no retry is left.
    std::optional<std::chrono::milliseconds> RetryPause(unsigned retry) const;
    // The next job, made from the front file; null when none is left. With
    // `room`, only a one-request job of at most that many bytes that is no
    // part of a larger file is taken.
    Taken NextJob(std::optional<std::uint64_t> room = std::nullopt);
    // Keeps the first failure of a worker; a connection that is not in step
    // is dropped, and the jobs behind are asked for again on a new one.
    static void EndFailedJob(Window& window, std::unique_ptr<Client>& connection, std::exception_ptr& failed,
                             ConnectionState state);
    static void DropConnection(Window& window, std::unique_ptr<Client>& connection);
    void OnProgress(std::uint64_t bytes, const Progress& progress);

    std::shared_ptr<Client> client;
    DownloadLimits limits;
    // A queued file and where its next part starts, or the one job that
    // writes it.
    struct Queued
    {
        FilePtr file;
        std::uint64_t nextOffset = 0;
        std::unique_ptr<DownloadTask> job;
    };
    std::deque<Queued> queue;
    std::uint64_t jobsQueued = 0;
    std::mutex queueMutex;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::mutex progressMutex;
};

} // namespace network::common

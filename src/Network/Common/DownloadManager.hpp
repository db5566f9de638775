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

// How long a whole download step may take: the receive time-out's worth of
// silence, a little per request, and the listed bytes at a floor rate that any
// working link beats. A peer that keeps the transfers barely alive is cut off
// after that; an honest slow link finishes well within it.
//
// A job whose connection is lost (reset, closed, silent too long, refused) runs
// again on a new connection, after a pause that starts at `firstRetryPause` and
// doubles, at most `retries` times and never past the step's time. Three
// retries after 0.5, 1 and 2 s ride out a server restarted by its service
// manager or a balancer moving the terminal to another server, and cost 3.5 s
// of a step that has at least 60.
struct DownloadLimits
{
    std::chrono::milliseconds base{60000};
    std::chrono::milliseconds perJob{1000};
    std::uint64_t floorBytesPerSecond = 2048;
    unsigned retries = 3;
    std::chrono::milliseconds firstRetryPause{500};
};

// Runs the download jobs of many files on up to five threads, each over its
// own connection to the server of `client`.
class DownloadManager
{
public:
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    static constexpr std::uint64_t PartSize = 2097152;
    static constexpr unsigned MaxThreads = 5;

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
    // of the first failed worker, in creation order. A worker still waiting on
    // the server when the step's time is up fails as timed out. A job is tried
    // again only after a lost connection; a refusal or a wrong reply ends it.
    unsigned Run(const Progress& progress);

private:
    using Clock = std::chrono::steady_clock;
    using OnChunk = std::function<void(std::uint64_t)>;

    unsigned Work(const Progress& progress, Clock::time_point deadline);
    // Runs the job, over a new connection as often as the limits allow when
    // `connection` is lost; `lost` is a failure of the worker's first connect.
    void RunJob(DownloadTask& job, std::unique_ptr<Client>& connection, std::exception_ptr& lost,
                const OnChunk& onChunk, Clock::time_point deadline);
    // A worker's connection, bounded by the time left to the step.
    std::unique_ptr<Client> Connect(Clock::time_point deadline) const;
    // The pause before retry number `retry` (from 0), or nothing when no retry is left.
    std::optional<std::chrono::milliseconds> RetryPause(unsigned retry, Clock::time_point deadline) const;
    // The next job, made from the front file; null when none is left.
    std::unique_ptr<DownloadTask> NextJob();
    Clock::time_point StepDeadline(std::uint64_t jobs);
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

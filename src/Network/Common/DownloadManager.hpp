#pragma once

#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace network::common {

class Client;

// How long a whole download step may take: the receive time-out's worth of
// silence, a little per request, and the listed bytes at a floor rate that any
// working link beats. A peer that keeps the transfers barely alive is cut off
// after that; an honest slow link finishes well within it.
struct DownloadLimits
{
    std::chrono::milliseconds base{60000};
    std::chrono::milliseconds perJob{1000};
    std::uint64_t floorBytesPerSecond = 2048;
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
    // Runs every queued job and returns how many completed. `progress` is
    // called on the worker threads, possibly on several at once. Returns only
    // after every worker has ended; then throws std::runtime_error with the text
    // of the first failed worker, in creation order. A worker still waiting on
    // the server when the step's time is up fails as timed out.
    unsigned Run(const Progress& progress);

private:
    unsigned Work(const Progress& progress, std::chrono::steady_clock::time_point deadline);
    // The next job, made from the front file; null when none is left.
    std::unique_ptr<DownloadTask> NextJob();
    std::chrono::steady_clock::time_point StepDeadline(std::uint64_t jobs);
    void OnProgress(std::uint64_t bytes, const Progress& progress);

    std::shared_ptr<Client> client;
    DownloadLimits limits;
    // A queued file and where its next part starts.
    struct Queued
    {
        FilePtr file;
        std::uint64_t nextOffset = 0;
    };
    std::deque<Queued> queue;
    std::uint64_t jobsQueued = 0;
    std::mutex queueMutex;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::mutex progressMutex;
};

} // namespace network::common

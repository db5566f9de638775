#pragma once

#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace network::common {

class Client;

// Runs the download jobs of many files on up to five threads, each over its
// own connection to the server of `client`.
class DownloadManager
{
public:
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    static constexpr std::uint64_t PartSize = 2097152;
    static constexpr unsigned MaxThreads = 5;

    explicit DownloadManager(std::shared_ptr<Client> client);
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Queues one job for a file of up to PartSize bytes, parts of PartSize
    // above. Call before Run.
    void Add(const FilePtr& file);
    // Runs every queued job and returns how many completed. `progress` is
    // called on the worker threads, possibly on several at once. Returns only
    // after every worker has ended; then throws std::runtime_error with the text
    // of the first failed worker, in creation order.
    unsigned Run(const Progress& progress);

private:
    unsigned Work(const Progress& progress);
    void OnProgress(std::uint64_t bytes, const Progress& progress);

    std::shared_ptr<Client> client;
    std::list<std::unique_ptr<DownloadTask>> queue;
    std::mutex queueMutex;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::mutex progressMutex;
};

} // namespace network::common

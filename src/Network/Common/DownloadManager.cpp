#include "Network/Common/DownloadManager.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadFile.hpp"
#include "Network/Common/DownloadFilePart.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace network::common {

namespace {

constexpr const char* ThreadTrace = "\n    at network::common::DownloadThread::Run";

} // namespace

// One worker thread. Nothing escapes it: a failure becomes `error`.
class DownloadThread
{
public:
    explicit DownloadThread(std::function<unsigned()> work) : work(std::move(work)), thread([this] { Run(); })
    {
    }
    DownloadThread(const DownloadThread&) = delete;
    DownloadThread& operator=(const DownloadThread&) = delete;
    // Only reached without Join when Run is left by an exception.
    ~DownloadThread()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }

    void Join() { thread.join(); }
    const std::string& Error() const { return error; }
    unsigned Result() const { return result; }

private:
    void Run()
    {
        try {
            result = work();
        } catch (const std::exception& e) {
            error = e.what() + std::string(ThreadTrace);
        } catch (...) {
            error = "unhandled exception" + std::string(ThreadTrace);
        }
    }

    std::function<unsigned()> work;
    std::string error;
    unsigned result = 0;
    // Last, so that everything Run touches exists before it starts.
    std::thread thread;
};

DownloadManager::DownloadManager(std::shared_ptr<Client> client) : client(std::move(client)) {}

void DownloadManager::Add(const FilePtr& file)
{
    const auto size = file->Size(*client);
    {
        std::lock_guard lock(progressMutex);
        bytesTotal += size;
    }
    std::list<std::unique_ptr<DownloadTask>> jobs;
    if (size > PartSize) {
        for (std::uint64_t offset = 0; offset < size; offset += PartSize) {
            jobs.push_back(std::make_unique<DownloadFilePart>(file, offset, PartSize));
        }
    } else {
        jobs.push_back(std::make_unique<DownloadFile>(file, 0, 0));
    }
    std::lock_guard lock(queueMutex);
    queue.splice(queue.end(), jobs);
}

unsigned DownloadManager::Run(const Progress& progress)
{
    std::size_t jobs = 0;
    {
        std::lock_guard lock(queueMutex);
        jobs = queue.size();
    }
    const auto count = std::min<std::size_t>(jobs, MaxThreads);

    std::vector<std::unique_ptr<DownloadThread>> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads.push_back(std::make_unique<DownloadThread>([this, &progress] { return Work(progress); }));
    }
    // Every worker ends before the first failure is reported.
    for (auto& thread : threads) {
        thread->Join();
    }
    unsigned completed = 0;
    for (const auto& thread : threads) {
        if (!thread->Error().empty()) {
            throw std::runtime_error(thread->Error());
        }
        completed += thread->Result();
    }
    return completed;
}

unsigned DownloadManager::Work(const Progress& progress)
{
    Client connection(client->Host(), client->Port(), client->Limits());
    const std::function<void(std::uint64_t)> onChunk = [this, &progress](std::uint64_t bytes) {
        OnProgress(bytes, progress);
    };
    unsigned completed = 0;
    for (;;) {
        std::unique_ptr<DownloadTask> job;
        {
            std::lock_guard lock(queueMutex);
            if (queue.empty()) {
                break;
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        job->Run(connection, onChunk);
        ++completed;
    }
    return completed;
}

void DownloadManager::OnProgress(std::uint64_t bytes, const Progress& progress)
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(progressMutex);
        bytesDone += bytes;
        done = bytesDone;
        total = bytesTotal;
    }
    progress(done, total);
}

} // namespace network::common

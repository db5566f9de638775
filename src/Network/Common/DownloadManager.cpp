#include "Network/Common/DownloadManager.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadFile.hpp"
#include "Network/Common/DownloadFilePart.hpp"
#include "Network/Protocol/IO_Error.hpp"
#include "aus/UpdateError.hpp"
#include "base/ConfinedFile.hpp"
#include "base/Log.hpp"

#include <boost/asio/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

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

// The protocol's own exceptions carry no text; name what they mean for the log.
std::string Reason(const std::exception& error)
{
    if (const auto* refusal = dynamic_cast<const aus::UpdateError*>(&error)) {
        const aus::error_code* code = boost::get_error_info<aus::TagErrorCode>(*refusal);
        return "the server refused the download: " +
               std::string(code != nullptr ? aus::Describe(*code) : "no reason given");
    }
    if (dynamic_cast<const protocol::IO_Error*>(&error) != nullptr) {
        return "the server's reply is malformed";
    }
    return error.what();
}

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
            error = Reason(e) + ThreadTrace;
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

DownloadManager::DownloadManager(std::shared_ptr<Client> client, DownloadLimits limits)
    : client(std::move(client)), limits(limits)
{
}

void DownloadManager::Add(const FilePtr& file)
{
    const auto size = file->Size(*client);
    {
        std::lock_guard lock(progressMutex);
        bytesTotal += size;
    }
    const std::uint64_t jobs = size > PartSize ? (size - 1) / PartSize + 1 : 1;
    std::lock_guard lock(queueMutex);
    queue.push_back({file, 0, nullptr});
    jobsQueued += jobs;
}

void DownloadManager::Add(const FilePtr& file, std::unique_ptr<DownloadTask> job)
{
    {
        std::lock_guard lock(progressMutex);
        bytesTotal += file->Size();
    }
    std::lock_guard lock(queueMutex);
    queue.push_back({file, 0, std::move(job)});
    ++jobsQueued;
}

DownloadManager::Taken DownloadManager::NextJob(std::optional<std::uint64_t> room)
{
    std::lock_guard lock(queueMutex);
    if (queue.empty()) {
        return {};
    }
    Queued& front = queue.front();
    if (front.job) {
        if (room && (!front.job->IsOneRequest() || front.file->Size() > *room)) {
            return {};
        }
        Taken taken{std::move(front.job), front.file->Size()};
        queue.pop_front();
        --jobsQueued;
        return taken;
    }
    const std::uint64_t size = front.file->Size();
    const std::uint64_t bytes = size > PartSize ? std::min(PartSize, size - front.nextOffset) : size;
    // A part waits behind no other job, so parts of one file keep coming in
    // on several connections at once.
    if (room && (size > PartSize || bytes > *room)) {
        return {};
    }
    std::unique_ptr<DownloadTask> job;
    if (size > PartSize) {
        job = std::make_unique<DownloadFilePart>(front.file, front.nextOffset, PartSize);
        front.nextOffset += PartSize;
    } else {
        job = std::make_unique<DownloadFile>(front.file, 0, 0);
    }
    if (size <= PartSize || front.nextOffset >= size) {
        queue.pop_front();
    }
    --jobsQueued;
    return {std::move(job), bytes};
}

unsigned DownloadManager::Run(const Progress& progress)
{
    std::uint64_t jobs = 0;
    {
        std::lock_guard lock(queueMutex);
        jobs = jobsQueued;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(jobs, MaxThreads));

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
    // Data bytes the current connection brought.
    std::uint64_t moved = 0;
    const OnChunk onChunk = [this, &progress, &moved](std::uint64_t bytes) {
        moved += bytes;
        OnProgress(bytes, progress);
    };
    // The jobs come in list order, so a worker writes file after file in one folder.
    const base::ConfinedFolderCache folders;
    std::unique_ptr<Client> connection;
    std::exception_ptr lost;
    try {
        connection = Connect();
    } catch (const boost::system::system_error&) {
        // Counts as the first job's first attempt; a worker that finds no job
        // left has lost nothing.
        lost = std::current_exception();
    }
    Window window;
    // A failure ends its job only: the worker still finishes the jobs it has
    // taken, takes no more, and then ends with the first failure.
    std::exception_ptr failed;
    unsigned completed = 0;
    // Losses since the last job completed: after a job ran out of retries,
    // the jobs behind it get none until one completes, so a server that is
    // gone ends the worker at once.
    unsigned retry = 0;
    for (;;) {
        if (!failed) {
            TopUp(window);
        }
        if (window.empty()) {
            break;
        }
        DownloadTask& job = *window.front().taken.job;
        if (!connection) {
            moved = 0;
        }
        try {
            SendWindow(window, connection, lost);
            if (!job.IsOneRequest()) {
                job.Run(*connection, onChunk);
            } else if (job.Receive(*connection, onChunk) == ConnectionState::OutOfStep) {
                // The job has its bytes; the rest of its reply is dropped with
                // the connection.
                DropConnection(window, connection);
            }
            ++completed;
            retry = 0;
        } catch (const boost::filesystem::filesystem_error&) {
            // The target, not the connection.
            EndFailedJob(window, connection, failed, ConnectionState::OutOfStep);
        } catch (const boost::system::system_error& error) {
            // Only the socket layer throws these: the connection is gone, and
            // with it every request it carried. A server that let the time
            // run out without sending a byte is there but not serving: asking
            // again would only wait as long again.
            const bool stalled = error.code() == boost::asio::error::timed_out && moved == 0;
            DropConnection(window, connection);
            if (const auto pause = stalled ? std::nullopt : RetryPause(retry)) {
                base::LogWarn("Download of %s lost its connection: %s; retry %u of %u in %lld ms",
                              job.Describe().c_str(), error.what(), retry + 1, limits.retries,
                              static_cast<long long>(pause->count()));
                std::this_thread::sleep_for(*pause);
                ++retry;
                continue;
            }
            EndFailedJob(window, connection, failed, ConnectionState::OutOfStep);
        } catch (const aus::UpdateError&) {
            // A refusal is a whole reply: the connection carries the next ones.
            EndFailedJob(window, connection, failed, ConnectionState::InStep);
        } catch (...) {
            // A reply that breaks the protocol, or a target that cannot be
            // written part-way through a reply.
            EndFailedJob(window, connection, failed, ConnectionState::OutOfStep);
        }
        window.pop_front();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
    return completed;
}

void DownloadManager::EndFailedJob(Window& window, std::unique_ptr<Client>& connection,
                                   std::exception_ptr& failed, ConnectionState state)
{
    if (!failed) {
        failed = std::current_exception();
    }
    if (state == ConnectionState::OutOfStep) {
        DropConnection(window, connection);
    }
}

// Where the replies to the jobs behind stand is unknown: they are asked for
// again on a new connection.
void DownloadManager::DropConnection(Window& window, std::unique_ptr<Client>& connection)
{
    connection.reset();
    for (auto& entry : window) {
        entry.sent = false;
    }
}

void DownloadManager::TopUp(Window& window)
{
    if (window.empty()) {
        auto taken = NextJob();
        if (!taken.job) {
            return;
        }
        window.push_back({std::move(taken), false});
    }
    if (!window.front().taken.job->IsOneRequest()) {
        return;
    }
    std::uint64_t waiting = 0;
    for (std::size_t i = 1; i < window.size(); ++i) {
        waiting += window[i].taken.bytes;
    }
    const std::size_t inFlight = std::min(limits.requestsInFlight, MaxRequestsInFlight);
    while (window.size() < inFlight && waiting < MaxBytesWaiting) {
        auto taken = NextJob(MaxBytesWaiting - waiting);
        if (!taken.job) {
            return;
        }
        waiting += taken.bytes;
        window.push_back({std::move(taken), false});
    }
}

void DownloadManager::SendWindow(Window& window, std::unique_ptr<Client>& connection,
                                 std::exception_ptr& lost)
{
    if (lost) {
        std::rethrow_exception(std::exchange(lost, nullptr));
    }
    if (!connection) {
        connection = Connect();
    }
    connection->StartBatch();
    for (auto& entry : window) {
        if (!entry.sent && entry.taken.job->IsOneRequest()) {
            entry.taken.job->Send(*connection);
        }
        entry.sent = true;
    }
    connection->EndBatch();
}

std::unique_ptr<Client> DownloadManager::Connect() const
{
    // The model connection waited for the server's list; a worker's first
    // reply is a download, which an answering server starts at once.
    ClientLimits connectionLimits = client->Limits();
    connectionLimits.firstReplyTimeout = connectionLimits.receiveTimeout;
    return std::make_unique<Client>(client->Host(), client->Port(), connectionLimits);
}

std::optional<std::chrono::milliseconds> DownloadManager::RetryPause(unsigned retry) const
{
    if (retry >= limits.retries) {
        return std::nullopt;
    }
    // Capped so that a large retry count cannot shift the pause out of range.
    return limits.firstRetryPause * (std::int64_t{1} << std::min(retry, 20u));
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

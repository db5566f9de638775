#include "Network/Common/DownloadManager.hpp"
#include "Network/Common/Client.hpp"
#include "base/HashFile.hpp"
#include "downloads/ProgressLog.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/Patterns.hpp"
#include "support/RangeServer.hpp"
#include "support/WireBytes.hpp"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using downloadtest::ProgressLog;
using network::common::Client;
using network::common::ClientLimits;
using network::common::DownloadLimits;
using network::common::DownloadManager;
using network::common::File;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::RangePlan;
using testsupport::RangeReply;
using testsupport::RangeRequest;
using testsupport::RangeServer;
using testsupport::ReadBytes;
using testsupport::TempFolder;

constexpr std::uint64_t MiB2 = 2097152;
constexpr const char* ThreadTrace = "\n    at network::common::DownloadThread::Run";

// Retries after a pause short enough for a test; requests sent ahead, as to
// a server that offered to take them.
DownloadLimits QuickRetries(unsigned retries = 3)
{
    DownloadLimits limits;
    limits.retries = retries;
    limits.firstRetryPause = std::chrono::milliseconds(10);
    limits.requestsInFlight = DownloadManager::MaxRequestsInFlight;
    return limits;
}

// Files served by a range server and downloaded by one manager into a
// temporary directory ("<index>.upd" unless a target is given).
class Download
{
public:
    struct Entry
    {
        std::uint16_t index;
        std::size_t size;
        std::string target;
    };

    explicit Download(std::vector<Entry> entries, RangePlan plan = {}, std::size_t chunkSize = 32768,
                      ClientLimits limits = {}, DownloadLimits stepLimits = QuickRetries())
        : entries(std::move(entries)), stepLimits(stepLimits)
    {
        std::map<std::uint16_t, Bytes> files;
        for (auto& entry : this->entries) {
            files[entry.index] = PatternBytes(entry.size, entry.index);
            if (entry.target.empty()) {
                entry.target = directory / (std::to_string(entry.index) + ".upd");
            }
        }
        data = files;
        server = std::make_unique<RangeServer>(std::move(files), chunkSize, std::move(plan));
        client = std::make_shared<Client>("127.0.0.1", server->PortText(), limits);
    }

    // Sizes in order, indexes from 1.
    static std::vector<Entry> Sized(const std::vector<std::size_t>& sizes)
    {
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            entries.push_back({static_cast<std::uint16_t>(i + 1), sizes[i], {}});
        }
        return entries;
    }

    unsigned Run()
    {
        DownloadManager manager(client, stepLimits);
        for (const auto& entry : entries) {
            // The caller keeps no reference, so the targets close with their jobs.
            manager.Add(std::make_shared<File>(entry.index, entry.target, entry.size));
        }
        return manager.Run([this](std::uint64_t done, std::uint64_t total) { progress(done, total); });
    }

    // Runs holding every target, as the launcher does, and closes them after the run.
    std::vector<std::shared_ptr<File>> RunHoldingTargets()
    {
        DownloadManager manager(client, stepLimits);
        std::vector<std::shared_ptr<File>> files;
        for (const auto& entry : entries) {
            files.push_back(
                std::make_shared<File>(entry.index, entry.target, entry.size, File::Hashing::WhileWriting));
            manager.Add(files.back());
        }
        manager.Run([this](std::uint64_t done, std::uint64_t total) { progress(done, total); });
        for (const auto& file : files) {
            file->Close();
        }
        return files;
    }

    // The text Run failed with; empty when it succeeded.
    std::string RunError()
    {
        try {
            Run();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return {};
    }

    // Waits (bounded) until the server has accepted `count` connections.
    std::size_t Connections(std::size_t count) const
    {
        for (int i = 0; i < 500 && server->ConnectionCount() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server->ConnectionCount();
    }

    TempFolder directory;
    std::vector<Entry> entries;
    DownloadLimits stepLimits;
    std::map<std::uint16_t, Bytes> data;
    std::unique_ptr<RangeServer> server;
    std::shared_ptr<Client> client;
    ProgressLog progress;
};

TEST(DownloadManager, CutsLargeFilesIntoPartsOfTwoMebibytes)
{
    struct Case
    {
        std::size_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    const Case cases[] = {
        {0, {{0, 0}}},
        {1, {{0, 0}}},
        {MiB2, {{0, 0}}},
        {MiB2 + 1, {{0, MiB2}, {MiB2, MiB2}}},
        {3 * MiB2, {{0, MiB2}, {MiB2, MiB2}, {2 * MiB2, MiB2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        Download download({{9, c.size, {}}});
        EXPECT_EQ(download.Run(), c.ranges.size());

        auto requests = download.server->Requests();
        std::sort(requests.begin(), requests.end(),
                  [](const RangeRequest& a, const RangeRequest& b) { return a.offset < b.offset; });
        ASSERT_EQ(requests.size(), c.ranges.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].raw,
                      testsupport::DownloadRequestPacket(9, c.ranges[i].first, c.ranges[i].second));
        }
        EXPECT_EQ(ReadBytes(download.entries[0].target), download.data[9]);
        ASSERT_TRUE(boost::filesystem::exists(download.entries[0].target));

        EXPECT_EQ(download.server->DataBytesSent(), c.size);
        EXPECT_EQ(download.progress.MaxDone(), c.size);
        for (const auto& [done, total] : download.progress.Reports()) {
            EXPECT_EQ(total, c.size);
        }
        if (c.size == 0) {
            EXPECT_EQ(download.progress.Reports(),
                      (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
        }
    }
}

TEST(DownloadManager, OpensOneConnectionPerWorkerAndAtMostFive)
{
    struct Case
    {
        std::size_t jobs;
        std::size_t workers;
    };
    for (const auto c : {Case{0, 0}, Case{3, 3}, Case{12, 5}}) {
        SCOPED_TRACE(std::to_string(c.jobs) + " jobs");
        Download download(Download::Sized(std::vector<std::size_t>(c.jobs, 40000)));
        EXPECT_EQ(download.Run(), c.jobs);
        // The manager's own connection comes first and carries no download.
        EXPECT_EQ(download.Connections(1 + c.workers), 1 + c.workers);
        for (const auto& request : download.server->Requests()) {
            EXPECT_NE(request.connection, 0u);
        }
        for (const auto& entry : download.entries) {
            EXPECT_EQ(ReadBytes(entry.target), download.data[entry.index]);
        }
        if (c.jobs == 0) {
            EXPECT_TRUE(download.progress.Reports().empty());
        }
    }
}

TEST(DownloadManager, PartsCompletingInReverseOrderGiveTheSameFile)
{
    // The earlier the range, the longer the server waits before answering; the
    // steps are wide enough to keep that order on a busy machine.
    const RangePlan reverse = [](const RangeRequest& request) {
        RangeReply reply;
        reply.delay = std::chrono::milliseconds(300 * (4 - static_cast<int>(request.offset / MiB2)));
        return reply;
    };
    Download download({{4, 4 * MiB2 + 100, {}}}, reverse);
    const auto files = download.RunHoldingTargets();

    std::vector<std::uint64_t> order;
    for (const auto& request : download.server->Completed()) {
        order.push_back(request.offset);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{4 * MiB2, 3 * MiB2, 2 * MiB2, MiB2, 0}));
    EXPECT_EQ(ReadBytes(download.entries[0].target), download.data[4]);
    // The parts that came early were read back into the digest.
    EXPECT_EQ(files[0]->Digest(), std::optional(base::HashFile(files[0]->Path())));
}

TEST(DownloadManager, TargetsHeldByTheCallerCarryTheDigestOfWhatLanded)
{
    Download download(Download::Sized({0, 1000, MiB2, MiB2 + 1, 3 * MiB2 + 7}));
    const auto files = download.RunHoldingTargets();
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]->Path());
        EXPECT_EQ(ReadBytes(files[i]->Path()), download.data[download.entries[i].index]);
        EXPECT_EQ(files[i]->Digest(), std::optional(base::HashFile(files[i]->Path())));
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RangesOf(const std::vector<RangeRequest>& requests,
                                                              std::uint16_t index);

TEST(DownloadManager, OneFailedJobLetsTheOthersFinish)
{
    struct Case
    {
        const char* name;
        RangeReply reply;
        std::string prefix;
        // A lost connection is tried again, three times; nothing else is.
        unsigned retriesOfTheFailedJob;
        // A refusal leaves the connection in step with the requests behind it,
        // so nothing is asked for twice; after a reply out of step or a lost
        // connection the requests behind are asked for again on a new one.
        std::optional<std::size_t> requests;
    };
    RangeReply refused;
    refused.failCode = 3;
    RangeReply wrongKind;
    wrongKind.kind = 10;
    RangeReply hangUp;
    hangUp.closeAfterChunks = 0;
    const Case cases[] = {
        {"refused", refused, "the server refused the download: file unreadable", 0, 12},
        {"wrong kind", wrongKind, "Unexpected packet", 0, std::nullopt},
        {"hang-up every time", hangUp, "read_some", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        const RangePlan plan = [&c](const RangeRequest& request) {
            return request.index == 5 ? c.reply : RangeReply{};
        };
        Download download(Download::Sized(std::vector<std::size_t>(12, 3000)), plan, 1000);
        const auto error = download.RunError();
        EXPECT_THAT(error, StartsWith(c.prefix));
        EXPECT_THAT(error, EndsWith(ThreadTrace));

        // The job is retried as the one being received; a connection lost
        // while it waited behind another one asks for it again as well.
        const auto messages = log.Messages();
        const auto retries = std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
            return line.find("5.upd lost its connection") != std::string::npos;
        });
        EXPECT_EQ(retries, c.retriesOfTheFailedJob);
        EXPECT_GE(RangesOf(download.server->Requests(), 5).size(), 1 + c.retriesOfTheFailedJob);
        if (c.requests) {
            EXPECT_EQ(download.server->Requests().size(), *c.requests);
        }
        for (const auto& entry : download.entries) {
            if (entry.index != 5) {
                EXPECT_EQ(ReadBytes(entry.target), download.data[entry.index]) << entry.index;
            }
        }
    }
}

TEST(DownloadManager, TargetsThatCannotBeWrittenEndTheRun)
{
    TempFolder directory;
    std::ofstream(directory / "plain") << "x";
    boost::filesystem::create_directories(directory.Path() / "taken.upd");
    struct Case
    {
        const char* name;
        std::size_t size;
        std::string target;
        std::string prefix;
    };
    const Case cases[] = {
        {"directory cannot be created", 10, directory / "plain/sub/1.upd",
         "boost::filesystem::create_director"},
        {"target is a directory", 10, directory / "taken.upd",
         "Could not create file: " + (directory / "taken.upd")},
        {"disk full, small file", 10, "/dev/full", "write /dev/full: No space left on device"},
        {"disk full, whole file", MiB2, "/dev/full", "write /dev/full: No space left on device"},
        {"disk full, parts", MiB2 + 1, "/dev/full", "write /dev/full: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Download download({{1, c.size, c.target}});
        const auto error = download.RunError();
        EXPECT_THAT(error, StartsWith(c.prefix));
        EXPECT_THAT(error, EndsWith(ThreadTrace));
    }
}

// Runs `body` in a child process under a limit on `resource`, and returns the
// text it returned.
std::string UnderLimit(int resource, rlim_t limit, const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(60);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit bound{limit, limit};
        std::string text = "setrlimit failed";
        if (::setrlimit(resource, &bound) == 0) {
            text = body();
        }
        [[maybe_unused]] const auto written = ::write(channel[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

// Runs a download in a child process whose file size limit is `limit` bytes,
// and returns the text the run failed with ("" for success).
std::string DownloadUnderFileSizeLimit(std::size_t size, rlim_t limit, const std::string& target)
{
    return UnderLimit(RLIMIT_FSIZE, limit, [&] {
        Download download({{1, size, target}});
        return download.RunError();
    });
}

TEST(DownloadManager, WritesPastTheFileSizeLimitFailWithTheReason)
{
    struct Case
    {
        const char* name;
        std::size_t size;
        rlim_t limit;
    };
    const Case cases[] = {
        {"small file, refused when closed", 800, 100},
        {"whole file", MiB2, MiB2 / 2},
        {"parts", 3 * MiB2, MiB2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder directory;
        const auto target = directory / "big.upd";
        EXPECT_EQ(DownloadUnderFileSizeLimit(c.size, c.limit, target),
                  "write " + target + ": File too large" + ThreadTrace);
    }
}

TEST(DownloadManager, WorkersKeepTheTimeLimitsOfTheModelConnection)
{
    RangeReply stall;
    stall.delay = std::chrono::milliseconds(5000);
    const RangePlan plan = [&stall](const RangeRequest&) { return stall; };
    ClientLimits limits;
    limits.receiveTimeout = std::chrono::milliseconds(200);
    Download download({{1, 100, {}}}, plan, 32768, limits);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(download.RunError(), StartsWith("read_some"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
}

// The launcher holds every file of a run until the end; a target is open only
// while a job writes it, so far more large files than descriptors download.
TEST(DownloadManager, LargeFilesOutnumberingTheDescriptorLimitDownload)
{
    constexpr std::size_t files = 80;
    const auto text = UnderLimit(RLIMIT_NOFILE, 48, [] {
        Download download(Download::Sized(std::vector<std::size_t>(files, MiB2 + 1)));
        try {
            const auto targets = download.RunHoldingTargets();
            for (std::size_t i = 0; i < files; ++i) {
                if (!targets[i]->Digest() || ReadBytes(download.entries[i].target) != download.data[i + 1]) {
                    return "file " + std::to_string(i + 1) + " differs or has no digest";
                }
            }
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string();
    });
    EXPECT_EQ(text, "");
}

// The request for `index` at `offset` hangs up after `chunks` data chunks the
// first time it comes, and is served plainly after that.
RangePlan HangUpOnce(std::uint16_t index, std::uint64_t offset, std::size_t chunks)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [=](const RangeRequest& request) {
        RangeReply reply;
        if (request.index == index && request.offset == offset && !done->exchange(true)) {
            reply.closeAfterChunks = chunks;
        }
        return reply;
    };
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RangesOf(const std::vector<RangeRequest>& requests,
                                                              std::uint16_t index)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& request : requests) {
        if (request.index == index) {
            ranges.emplace_back(request.offset, request.length);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// A job cut off goes on over a new connection from its first missing byte:
// the target ends equal to the served file, its digest is that of the bytes
// on disk, and no byte is asked for or counted twice.
TEST(DownloadManager, AJobCutOffGoesOnFromItsFirstMissingByte)
{
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case
    {
        const char* name;
        std::size_t size;
        std::size_t chunkSize;
        // The request that is cut, and after how many data chunks.
        std::uint64_t cutOffset;
        std::size_t cutAfter;
        // Every request for the file, by offset.
        Ranges requests;
        std::string job;
    };
    const Case cases[] = {
        {"whole file, in the middle", 5000, 1000, 0, 2, {{0, 0}, {2000, 0}}, ""},
        {"whole file, before any data", 5000, 1000, 0, 0, {{0, 0}, {0, 0}}, ""},
        // Asking for the rest would ask for nothing, which is refused as past the end.
        {"whole file, only the empty chunk lost", 5000, 1000, 0, 5, {{0, 0}}, ""},
        {"empty file, before its only reply", 0, 1000, 0, 0, {{0, 0}, {0, 0}}, ""},
        {"second part, in the middle",
         3 * MiB2 + 7,
         32768,
         MiB2,
         10,
         {{0, MiB2}, {MiB2, MiB2}, {MiB2 + 327680, MiB2 - 327680}, {2 * MiB2, MiB2}, {3 * MiB2, MiB2}},
         " at offset 2097152"},
        {"last part, after its bytes",
         MiB2 + 7,
         32768,
         MiB2,
         1,
         {{0, MiB2}, {MiB2, MiB2}},
         " at offset 2097152"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        Download download({{3, c.size, {}}}, HangUpOnce(3, c.cutOffset, c.cutAfter), c.chunkSize);
        const auto files = download.RunHoldingTargets();

        EXPECT_EQ(RangesOf(download.server->Requests(), 3), c.requests);
        ASSERT_TRUE(boost::filesystem::exists(files[0]->Path()));
        EXPECT_EQ(ReadBytes(files[0]->Path()), download.data[3]);
        EXPECT_EQ(files[0]->Digest(), std::optional(base::HashFile(files[0]->Path())));
        EXPECT_EQ(download.server->DataBytesSent(), c.size);
        EXPECT_EQ(download.progress.MaxDone(), c.size);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Download of " + files[0]->Path() + c.job +
                                                           " lost its connection: read_some: End of file;"
                                                           " retry 1 of 3 in 10 ms"});
    }
}

// Sizes from 0 to 3000 bytes, mixed.
std::vector<std::size_t> SmallSizes(std::size_t count)
{
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i) {
        sizes.push_back(i * 797 % 3001);
    }
    return sizes;
}

// Every target holds the served bytes and the digest of what is on disk, and
// every byte was counted once.
void ExpectEveryFileWhole(Download& download, const std::vector<std::shared_ptr<File>>& files)
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& served = download.data[download.entries[i].index];
        EXPECT_EQ(ReadBytes(files[i]->Path()), served) << files[i]->Path();
        EXPECT_EQ(files[i]->Digest(), std::optional(base::HashFile(files[i]->Path()))) << files[i]->Path();
        total += served.size();
    }
    EXPECT_EQ(download.progress.MaxDone(), total);
}

// Small files ride a connection several at a time: their requests go out
// while a reply is still coming. Replies that run into each other within one
// read, cut anywhere, are each taken by their own job.
TEST(DownloadManager, SmallFilesAreAskedForAheadAndRepliesCutAnywhereLandWhole)
{
    // Inside the length field, at its end, inside the header, inside the
    // chunk's count, the whole empty chunk.
    for (const std::size_t holdBack : {1, 4, 5, 9, 11}) {
        SCOPED_TRACE("held back " + std::to_string(holdBack));
        testsupport::LogCapture log;
        RangeReply cut;
        cut.holdBack = holdBack;
        const auto sizes = SmallSizes(40);
        Download download(
            Download::Sized(sizes), [cut](const RangeRequest&) { return cut; }, 1000);
        const auto files = download.RunHoldingTargets();

        ExpectEveryFileWhole(download, files);
        EXPECT_EQ(download.server->Requests().size(), sizes.size());
        EXPECT_GT(download.server->RequestsAhead(), 0u);
        EXPECT_TRUE(log.Messages().empty());
    }
}

// Without the server's offer a connection carries one request at a time: the
// next goes out only once the reply before it has ended.
TEST(DownloadManager, OneRequestAtATimeUnlessTheServerTakesThemAhead)
{
    DownloadLimits limits = QuickRetries();
    limits.requestsInFlight = 1;
    const auto sizes = SmallSizes(40);
    Download download(Download::Sized(sizes), {}, 1000, {}, limits);
    const auto files = download.RunHoldingTargets();

    ExpectEveryFileWhole(download, files);
    EXPECT_EQ(download.server->Requests().size(), sizes.size());
    EXPECT_EQ(download.server->RequestsAhead(), 0u);
}

// A server that sends more than it was asked for (past the listed size, or
// the whole rest of the file for a part) has the bytes asked for taken and the
// rest of that reply dropped with its connection; the jobs behind go on over a
// new one, and no byte past the listed sizes is written or counted.
TEST(DownloadManager, BytesPastWhatWasAskedForAreDropped)
{
    using Extra = std::function<std::uint64_t(const RangeRequest&, std::uint64_t size)>;
    struct Case
    {
        const char* name;
        std::vector<std::size_t> sizes;
        // Data bytes sent after the range asked for.
        Extra extra;
        std::size_t chunkSize;
    };
    const Extra restOfTheFile = [](const RangeRequest& request, std::uint64_t size) -> std::uint64_t {
        const std::uint64_t end = request.offset + request.length;
        return request.length != 0 && end < size ? size - end : 0;
    };
    const auto always = [](std::uint64_t bytes) {
        return Extra([bytes](const RangeRequest&, std::uint64_t) { return bytes; });
    };
    const Case cases[] = {
        {"the length ignored: each part gets the rest of the file",
         {5 * MiB2 / 2, 5000, 7000},
         restOfTheFile,
         32768},
        {"one byte past the listed size, in a chunk of its own", {5000, 5000, 5000}, always(1), 5000},
        {"past the last part's end", {MiB2 + 100, 3000}, always(5000), 32768},
        {"a flood", {5000, 6000}, always(256u * 1024u * 1024u), 32768},
        {"an empty file that is not", {0, 10}, always(1), 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RangePlan plan = [&c](const RangeRequest& request) {
            RangeReply reply;
            reply.extraBytes = c.extra(request, c.sizes[request.index - 1u]);
            return reply;
        };
        Download download(Download::Sized(c.sizes), plan, c.chunkSize);
        const auto files = download.RunHoldingTargets();

        ExpectEveryFileWhole(download, files);
        EXPECT_EQ(download.progress.Reports().back().second, download.progress.MaxDone());
    }
}

// The first request of every connection is answered, the second hangs up.
RangePlan OneRequestPerConnection()
{
    struct Seen
    {
        std::mutex mutex;
        std::map<std::size_t, int> requests;
    };
    auto seen = std::make_shared<Seen>();
    return [seen](const RangeRequest& request) {
        std::lock_guard lock(seen->mutex);
        RangeReply reply;
        if (++seen->requests[request.connection] > 1) {
            reply.closeAfterChunks = 0;
        }
        return reply;
    };
}

// A connection lost with several requests on it: the job being received goes
// on from its first missing byte on a new connection, the ones behind it are
// asked for again there, and no byte lands or counts twice. Each loss costs
// one retry of the job then being received, never more, since it completes.
TEST(DownloadManager, AConnectionLostWithRequestsInFlightRetriesEachOfThem)
{
    struct Case
    {
        const char* name;
        RangePlan plan;
        std::size_t files;
    };
    const Case cases[] = {
        {"cut inside a reply with requests behind it", HangUpOnce(8, 0, 1), 30},
        {"only the first request of each connection answered", OneRequestPerConnection(), 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        Download download(Download::Sized(SmallSizes(c.files)), c.plan, 1000);
        const auto files = download.RunHoldingTargets();

        ExpectEveryFileWhole(download, files);
        EXPECT_FALSE(log.Messages().empty());
        for (const auto& line : log.Messages()) {
            EXPECT_THAT(line, EndsWith("retry 1 of 3 in 10 ms"));
        }
        EXPECT_GT(download.server->RequestsAhead(), 0u);
    }
}

// The retries are bounded, and only a lost connection is retried: a server
// that answers the new connection with a refusal (the file changed, or it
// serves another release) ends the job at once.
TEST(DownloadManager, RetriesEndWithTheirCountOrARefusal)
{
    struct Case
    {
        const char* name;
        unsigned retries;
        RangeReply later;
        std::string prefix;
        std::vector<std::uint64_t> offsets;
    };
    RangeReply hangUp;
    hangUp.closeAfterChunks = 1;
    RangeReply changed;
    changed.failCode = 4;
    const Case cases[] = {
        {"lost every time, no retries", 0, hangUp, "read_some: ", {0}},
        {"lost every time, two retries", 2, hangUp, "read_some: ", {0, 1000, 2000}},
        {"refused after the first loss",
         3,
         changed,
         "the server refused the download: file changed since the snapshot",
         {0, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        const RangePlan plan = [&c, &hangUp](const RangeRequest& request) {
            if (request.index != 2) {
                return RangeReply{};
            }
            return request.offset == 0 ? hangUp : c.later;
        };
        Download download(Download::Sized({3000, 9000, 3000}), plan, 1000, {}, QuickRetries(c.retries));
        const auto error = download.RunError();
        EXPECT_THAT(error, StartsWith(c.prefix));
        if (c.later.closeAfterChunks) {
            // A server that hangs up with requests behind unread resets the connection.
            EXPECT_THAT(error, AnyOf(StartsWith("read_some: End of file"),
                                     StartsWith("read_some: Connection reset by peer")));
        }
        EXPECT_THAT(error, EndsWith(ThreadTrace));

        std::vector<std::uint64_t> offsets;
        for (const auto& [offset, length] : RangesOf(download.server->Requests(), 2)) {
            offsets.push_back(offset);
        }
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(log.Messages().size(), c.offsets.size() - 1);
        for (const std::uint16_t index : {1, 3}) {
            EXPECT_EQ(ReadBytes(download.entries[index - 1].target), download.data[index]) << index;
        }
    }
}

} // namespace

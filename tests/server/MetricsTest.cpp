// The metrics endpoint after real traffic: every counter moved by what the
// launchers did, the scrape passes promtool's own check, and whatever is not
// a GET of /metrics gets an error status.
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "server/Scrape.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Protocol/Packet.hpp"
#include "support/ChildProcess.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace servertest {
namespace {

using testsupport::TempFolder;
using testsupport::WriteFile;

using testsupport::ServerProcess;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Each test gets a two-file deployment of 3000 and 500 bytes. It is served by a server whose
// metrics listener binds an ephemeral loopback port, which is read back from the server's log.
class MetricsTest : public ::testing::Test
{
protected:
    MetricsTest()
    {
        WriteFile(temp.Path() / "deploy" / "game.dat", Bytes(3000, 'g'));
        WriteFile(temp.Path() / "deploy" / "data/level.dat", Bytes(500, 'l'));
        server = std::make_unique<ServerProcess>(temp.Path() / "deploy", temp.Path(),
                                                 std::vector<std::string>{"--metrics", "127.0.0.1:0"});
        // Port 0 means no metrics address was found in the log, and each test asserts against that
        // before scraping.
        port = MetricsPortInLog(server->Log());
    }

    // A missing series fails the check but returns -1, so the caller's own comparison still runs
    // and reports.
    double Value(const std::string& scrape, const std::string& series)
    {
        const auto value = SampleValue(scrape, series);
        EXPECT_TRUE(value.has_value()) << series << " missing from\n" << scrape;
        return value.value_or(-1);
    }

    TempFolder temp;
    std::unique_ptr<ServerProcess> server;
    std::uint16_t port = 0;
};

TEST_F(MetricsTest, CountsWhatLaunchersDid)
{
    ASSERT_NE(port, 0) << server->Log();
    const std::string before = Scrape(port);
    // Before any traffic every counter is zero, while the release gauges already describe the
    // deployment: 2 files of 3000 + 500 bytes.
    EXPECT_EQ(Value(before, "aus_server_connections_total"), 0);
    EXPECT_EQ(Value(before, "aus_server_requests_total{kind=\"hello\"}"), 0);
    EXPECT_EQ(Value(before, "aus_server_release_files"), 2);
    EXPECT_EQ(Value(before, "aus_server_release_bytes"), 3500);
    EXPECT_EQ(Value(before, "aus_server_release_info{version=\"0.0.0\"}"), 1);
    EXPECT_LE(Value(before, "aus_server_release_age_seconds"), 60);

    std::uint64_t downloaded = 0;
    {
        network::common::Client launcher("127.0.0.1", server->PortText());
        const auto scratch = temp.Path() / "scratch";
        fs::create_directories(scratch);
        const FileList list = FetchList(launcher, scratch.string());
        // Offset 0 with length 0 takes the whole 3000-byte file, checked further down; offset 100
        // with length 50 takes exactly 50 bytes.
        downloaded = FetchRange(launcher, IndexOf(list, "game.dat"), 0, 0).data.size();
        EXPECT_EQ(FetchRange(launcher, IndexOf(list, "game.dat"), 100, 50).data.size(), 50u);
        // Index 999 and offset 5000, past the 3000-byte file, are both refused, giving the
        // unknown_file and offset_beyond_end replies counted below.
        EXPECT_TRUE(FetchRange(launcher, 999, 0, 0).errorCode.has_value());
        EXPECT_TRUE(FetchRange(launcher, IndexOf(list, "game.dat"), 5000, 0).errorCode.has_value());
    }
    {
        RawConnection garbled(server->Port());
        auto bad = HelloPacket();
        // Overwriting the kind byte of a hello turns it into a malformed request, which the server
        // answers by closing.
        bad[network::protocol::KindOffset] = 0x77;
        garbled.Send(bad);
        EXPECT_TRUE(garbled.WaitClosed(5s));
    }
    {
        // No --proxy-from: a balancer's header is refused.
        RawConnection balancer(server->Port());
        balancer.Send({'P', 'R', 'O', 'X', 'Y', ' ', 'U', 'N', 'K', 'N', 'O', 'W', 'N', '\r', '\n'});
        EXPECT_TRUE(balancer.WaitClosed(5s));
    }
    // Three connections end here: the launcher, the garbled one and the balancer. Waiting for all
    // three log lines keeps the scrape from racing the counters.
    EXPECT_TRUE(server->WaitForLog("ended:", 5s, 3)) << server->Log();

    const std::string after = Scrape(port);
    // The garbled hello counts as malformed rather than as a hello. Four download requests yield
    // only two ok replies, one per kind of refusal aside.
    EXPECT_EQ(Value(after, "aus_server_connections_total"), 3);
    EXPECT_EQ(Value(after, "aus_server_connections_open"), 0);
    EXPECT_EQ(Value(after, "aus_server_connections_refused_total{reason=\"proxy_header\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_connections_refused_total{reason=\"max_connections\"}"), 0);
    EXPECT_EQ(Value(after, "aus_server_requests_total{kind=\"hello\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_requests_total{kind=\"file_list\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_requests_total{kind=\"download\"}"), 4);
    EXPECT_EQ(Value(after, "aus_server_requests_malformed_total"), 1);
    EXPECT_EQ(Value(after, "aus_server_replies_total{kind=\"file_list\",result=\"ok\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_replies_total{kind=\"download\",result=\"ok\"}"), 2);
    EXPECT_EQ(Value(after, "aus_server_replies_total{kind=\"download\",result=\"unknown_file\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_replies_total{kind=\"download\",result=\"offset_beyond_end\"}"), 1);
    EXPECT_EQ(Value(after, "aus_server_launchers_total{version=\"2.1.1609211800\"}"), 1);
    // The total must exceed the 3050 data bytes (3000 + 50) that were downloaded.
    EXPECT_GT(Value(after, "aus_server_sent_bytes_total"), static_cast<double>(downloaded + 50));
    EXPECT_EQ(downloaded, 3000u);

    // A rescan that fails leaves the release served and counts the failure.
    fs::rename(temp.Path() / "deploy", temp.Path() / "moved");
    // With the deployment moved away, this rescan fails and the old release stays served.
    server->Signal(SIGHUP);
    EXPECT_TRUE(server->WaitForLog("still serving the previous one", 10s)) << server->Log();
    // Restored with a third, 10-byte file, the second rescan succeeds: two rescans, one failure,
    // three files.
    fs::rename(temp.Path() / "moved", temp.Path() / "deploy");
    WriteFile(temp.Path() / "deploy" / "new.dat", Bytes(10, 'n'));
    server->Signal(SIGHUP);
    EXPECT_TRUE(server->WaitForLog("3 files", 10s)) << server->Log();
    const std::string rescanned = Scrape(port);
    EXPECT_EQ(Value(rescanned, "aus_server_rescans_total"), 2);
    EXPECT_EQ(Value(rescanned, "aus_server_rescan_failures_total"), 1);
    EXPECT_EQ(Value(rescanned, "aus_server_release_files"), 3);

    // Without promtool only the format check is skipped; every counter above has already been
    // checked.
    const auto promtool = FindProgram("promtool");
    if (!promtool) {
        GTEST_SKIP()
            << "promtool is not installed (Debian's prometheus package; scripts/install-deps installs "
               "it): the scrape's format was not checked";
    }
    const auto scrapeFile = (temp.Path() / "scrape.txt").string();
    // The scrape taken after the traffic is the one checked, not the one after the rescans.
    std::ofstream(scrapeFile) << after;
    const auto checkLog = (temp.Path() / "promtool.log").string();
    testsupport::ChildProcess::Options run;
    // The shell gets promtool and the file as $0 and $1, so neither path is spliced into the
    // command text, and promtool reads the scrape on standard input.
    run.arguments = {"-c", "\"$0\" check metrics < \"$1\"", *promtool, scrapeFile};
    run.stdoutPath = checkLog;
    // Both streams go to one file, so a failure prints everything promtool said.
    run.stderrPath = checkLog;
    testsupport::ChildProcess check("/bin/sh", run);
    EXPECT_EQ(check.Wait(30s), 0) << testsupport::ReadFile(checkLog) << after;
}

TEST_F(MetricsTest, AnswersOtherRequestsWithAnErrorStatus)
{
    ASSERT_NE(port, 0) << server->Log();
    const struct
    {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /" + std::string(8000, 'm') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {std::string(1, '\x0e') + std::string(5, '\0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto reply = SendHttp(port, c.request);
        // An empty expected status marks the case that is not HTTP at all.
        if (*c.status == '\0') {
            // Not a request at all: closed after the time-out, with no reply.
            EXPECT_EQ(reply.statusLine, "");
        } else {
            EXPECT_EQ(reply.statusLine, c.status);
        }
    }
    // The launchers' port is no HTTP server, and the metrics port no launcher's.
    EXPECT_EQ(Value(Scrape(port), "aus_server_connections_total"), 0);
}

} // namespace
} // namespace servertest

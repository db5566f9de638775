/*
 * Runs one aus-server process shared by the whole suite, with one serving thread, 1 s idle and
 * write time-outs and at most 50 connections, and checks that each misbehaving raw connection is
 * ended with a given reason while a normal launcher is still served alongside it. SetUpTestSuite
 * builds the deployment and looks up big.bin's index with a real client. Each case opens a
 * RawConnection, misbehaves, serves the well-behaved client, then finds the hostile connection's
 * line in the log by its local port. The second test fills the connection limit.
 */
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include "support/ScriptedServer.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace servertest {
namespace {

using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// 64 MiB, far more than the socket buffers hold, so serving it to a client that never reads must
// stall.
constexpr std::uint64_t BigSize = 64ull * 1024 * 1024;

// One server for every hostile client: a single serving thread, so a stuck
// connection that blocked its thread would starve the well-behaved one, and
// short time-outs so that the stuck ones are cut off quickly.
class HostileClientTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        temp = new TempFolder();
        const auto deployment = temp->Path() / "deploy";
        WriteFile(deployment / "small.txt", Bytes{'o', 'k'});
        // Sparse, so a big file costs neither disk nor time to make.
        const int fd = ::open((deployment / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(BigSize)), 0);
        ::close(fd);
        server = new ServerProcess(
            deployment, temp->Path(),
            {"--threads", "1", "--idle-timeout", "1", "--write-timeout", "1", "--max-connections", "50"});
        network::common::Client client("127.0.0.1", server->PortText());
        const auto scratch = temp->Path() / "index";
        boost::filesystem::create_directories(scratch);
        // Fetched once here so the big-file case can name the file by index without listing it
        // again.
        bigIndex = IndexOf(FetchList(client, scratch.string()), "big.bin");
    }

    static void TearDownTestSuite()
    {
        delete server;
        delete temp;
    }

    // A launcher that fetches the list and a file while the hostile one is connected.
    static void ServeWellBehavedClient()
    {
        network::common::Client client("127.0.0.1", server->PortText());
        const auto scratch = temp->Path() / "scratch";
        boost::filesystem::create_directories(scratch);
        const FileList list = FetchList(client, scratch.string());
        ASSERT_EQ(list.Entries().size(), 2u);
        EXPECT_EQ(FetchRange(client, IndexOf(list, "small.txt"), 0, 0).data, (Bytes{'o', 'k'}));
    }

    // Static raw pointers keep one server for all tests; they are created in SetUpTestSuite and
    // deleted in TearDownTestSuite.
    static TempFolder* temp;
    static ServerProcess* server;
    static std::uint16_t bigIndex;
};

TempFolder* HostileClientTest::temp = nullptr;
ServerProcess* HostileClientTest::server = nullptr;
std::uint16_t HostileClientTest::bigIndex = 0;

struct HostileCase
{
    const char* name;
    std::function<void(RawConnection&)> behave;
    const char* endReason;
    // 0 leaves the socket's default receive buffer; the big-file case uses 4096 so the server's
    // writes stall sooner.
    int receiveBuffer = 0;
};

TEST_F(HostileClientTest, EachIsCutOffWhileOthersAreServed)
{
    const HostileCase cases[] = {
        {"garbage",
         [](RawConnection& c) {
             // The server reads the first bytes as a packet header, so the length it quotes comes
             // from the text's own bytes.
             c.Send({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'});
         },
         "malformed request: declared length 542393671"},
        {"4 GiB declared length",
         [](RawConnection& c) {
             // All-ones length bytes, which the log quotes as 4294967295.
             c.Send({0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
         },
         "malformed request: declared length 4294967295"},
        {"length below the header",
         [](RawConnection& c) {
             // A declared length of 1, smaller than a header.
             c.Send({1, 0, 0, 0, 0, 0});
         },
         "malformed request: declared length 1"},
        {"request with the reply flag",
         [](RawConnection& c) {
             c.Send(Joined({HelloPacket(), testsupport::PacketBytes(testsupport::ReplyFlags,
                                                                    testsupport::FileListKind, {1})}));
         },
         "malformed request: reply flag set"},
        {"unknown kind",
         [](RawConnection& c) {
             c.Send(Joined({HelloPacket(), testsupport::PacketBytes(testsupport::RequestFlags, 99, {1})}));
         },
         "malformed request: unknown kind 99"},
        {"short download request",
         [](RawConnection& c) {
             c.Send(Joined({HelloPacket(), testsupport::PacketBytes(testsupport::RequestFlags,
                                                                    testsupport::DownloadKind, {1, 0})}));
         },
         "malformed request: short body"},
        {"request before the hello", [](RawConnection& c) { c.Send(FileListRequestPacket()); },
         "malformed request: request before the hello"},
        {"second hello",
         [](RawConnection& c) {
             c.Send(Joined({HelloPacket(), HelloPacket()}));
         },
         "malformed request: second hello"},
        {"connects and never sends", [](RawConnection&) {}, "idle time-out"},
        {"stops inside a header",
         [](RawConnection& c) {
             // Three bytes, fewer than a whole header, so the server keeps waiting until the idle
             // time-out.
             c.Send({0x0E, 0, 0});
         },
         "idle time-out"},
        {"hello, then silence", [](RawConnection& c) { c.SendHello(); }, "idle time-out"},
        {"a request cut off behind the hello in one write",
         [](RawConnection& c) {
             auto request = FileListRequestPacket();
             // Cut to 8 bytes, so the request after the hello never completes and the connection
             // ends on the idle time-out.
             request.resize(8);
             c.Send(Joined({HelloPacket(), request}));
         },
         "idle time-out"},
        {"requests a big file and never reads",
         [](RawConnection& c) {
             // The request is valid but the client never reads, so the server's writes fill the
             // small buffer and hit the write time-out.
             c.Send(Joined({HelloPacket(), DownloadRequestPacket(bigIndex, 0, 0)}));
         },
         "write time-out", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection hostile(server->Port(), c.receiveBuffer);
        c.behave(hostile);
        ServeWellBehavedClient();
        // The hostile connection's line is the one with its local port followed by " hello "; it
        // also carries the end reason.
        const std::string ending = ":" + std::to_string(hostile.LocalPort()) + ": hello ";
        EXPECT_TRUE(server->WaitForLog(ending, 10s)) << server->Log();
        const auto log = server->Log();
        // Cuts the log from the match to the next newline, so the reason is looked for only on
        // that connection's line.
        const auto line = log.substr(log.find(ending), log.find('\n', log.find(ending)) - log.find(ending));
        EXPECT_NE(line.find(std::string("ended: ") + c.endReason), std::string::npos) << line;
        // Up to 20 s for the server to close its end after ending the connection.
        EXPECT_TRUE(hostile.WaitClosed(20s));
    }
}

TEST_F(HostileClientTest, ConnectionsAboveTheLimitAreClosedAtOnce)
{
    std::vector<std::unique_ptr<RawConnection>> held;
    // Each of the 50 connections gets one reply, so the server has counted all of them before the
    // 51st arrives.
    for (int i = 0; i < 50; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->Port()));
        held.back()->Send(Joined({HelloPacket(), FileListRequestPacket()}));
        // Served, so the server has counted it.
        held.back()->ReadPacket();
    }
    RawConnection refused(server->Port());
    EXPECT_TRUE(refused.WaitClosed(10s));
    EXPECT_TRUE(server->WaitForLog(":" + std::to_string(refused.LocalPort()) + ": refused", 10s))
        << server->Log();

    // Counting the close lines first makes the wait need one more, so an earlier close in the log
    // cannot satisfy it.
    const auto closedBefore = server->CountInLog("ended: client closed");
    held.pop_back();
    // The freed slot is taken again once the server has seen the close.
    EXPECT_TRUE(server->WaitForLog("ended: client closed", 10s, closedBefore + 1));
    // The well-behaved client needs a free slot, which exists only once the server has seen the
    // close.
    ServeWellBehavedClient();
}

} // namespace
} // namespace servertest

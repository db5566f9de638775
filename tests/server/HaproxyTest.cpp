// aus-server behind Debian's HAProxy, configured from the template operators
// use (deploy/haproxy/aus-server.cfg): launchers on other loopback addresses
// than the balancer's are what the server's log, limits and metrics see; its
// health checks leave no line in the log; and a server that does not name the
// balancer refuses its headers.
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "server/Scrape.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "support/ChildProcess.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace servertest {
namespace {

using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back and the
// socket is closed so HAProxy can bind that port itself.
std::uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The descriptor is checked first, so bind never runs on a failed socket call; any of the
    // three failures throws.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port for HAProxy");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tells whether a TCP connection to the port can be opened, going by whether RawConnection's
// constructor throws.
bool Accepts(std::uint16_t port)
{
    try {
        RawConnection probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// HAProxy run in the foreground on the template, relaying 127.0.0.1:Port()
// to one aus-server.
class Haproxy
{
public:
    Haproxy(const fs::path& folder, std::uint16_t serverPort)
        : port(FreePort()), log((folder / "haproxy.log").string())
    {
        const auto program = FindProgram("haproxy");
        if (!program) {
            throw std::runtime_error("haproxy is not installed: run scripts/install-deps");
        }
        testsupport::ChildProcess::Options run;
        // -db keeps HAProxy in the foreground so the child process stays HAProxy itself; the
        // template takes its bind address, its backend server and its check interval from the
        // environment set below.
        run.arguments = {"-db", "-f", AUS_HAPROXY_TEMPLATE};
        run.environment = {{"AUS_HAPROXY_BIND", "127.0.0.1:" + std::to_string(port)},
                           {"AUS_SERVER_1", "127.0.0.1:" + std::to_string(serverPort)},
                           {"AUS_CHECK_INTERVAL", "100ms"}};
        // Both streams go to one file, which is quoted in the exception if HAProxy fails to start.
        run.stdoutPath = log;
        run.stderrPath = log;
        process = std::make_unique<testsupport::ChildProcess>(*program, run);
        // Polls every 20 ms for up to 10 s; each successful probe is relayed to aus-server as a
        // real connection, which the log checks later allow for.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!Accepts(port)) {
            if (!process->Running() || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("HAProxy did not come up:\n" + testsupport::ReadFile(log));
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::uint16_t Port() const { return port; }
    std::string Log() const { return testsupport::ReadFile(log); }

private:
    std::uint16_t port;
    std::string log;
    std::unique_ptr<testsupport::ChildProcess> process;
};

// Sends the hello and a file list request in one write and reports whether a reply longer than a
// bare header arrives within 5 s; a timeout or a closed connection counts as not listed.
bool Listed(RawConnection& connection)
{
    connection.Send(Joined({HelloPacket(), FileListRequestPacket()}));
    try {
        return connection.ReadPacket(5s).size() > network::protocol::HeaderSize;
    } catch (const std::exception&) {
        return false;
    }
}

// A series missing from the scrape reads as -1, so it never matches a wanted count of zero or
// more.
double Value(std::uint16_t metricsPort, const std::string& series)
{
    return SampleValue(Scrape(metricsPort), series).value_or(-1);
}

// Polls the scrape until `series` has `wanted` (or, with AtLeast, more); the
// balancer's checks come and go.
enum class Compare
{
    Equal,
    AtLeast,
};
// Polls the scrape every 20 ms for up to 10 s; with AtLeast, a value above `wanted` also ends the
// wait.
bool WaitForValue(std::uint16_t metricsPort, const std::string& series, double wanted,
                  Compare compare = Compare::Equal)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const double value = Value(metricsPort, series);
        if (value == wanted || (compare == Compare::AtLeast && value > wanted)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

class HaproxyTest : public ::testing::Test
{
protected:
    HaproxyTest()
    {
        // A 200000-byte file to fetch through the balancer, plus a small executable under bin/.
        WriteFile(temp.Path() / "deploy" / "game.dat", Bytes(200000, 'g'));
        WriteFile(temp.Path() / "deploy" / "bin/dEveve.exe", Bytes{'M', 'Z'});
    }

    TempFolder temp;
};

TEST_F(HaproxyTest, TheServerSeesTheLaunchersBehindIt)
{
    // --proxy-from names the balancer's own address; --metrics on port 0 takes a free port, read
    // back from the log; the per-peer limit is 2 so a third connection from one address is
    // refused.
    ServerProcess server(
        temp.Path() / "deploy", temp.Path(),
        {"--proxy-from", "127.0.0.1", "--metrics", "127.0.0.1:0", "--max-connections-per-peer", "2"});
    const std::uint16_t metrics = MetricsPortInLog(server.Log());
    ASSERT_NE(metrics, 0) << server.Log();
    Haproxy haproxy(temp.Path(), server.Port());

    {
        // The launcher's own code through the balancer, byte for byte.
        network::common::Client launcher("127.0.0.1", std::to_string(haproxy.Port()));
        const auto scratch = temp.Path() / "scratch";
        fs::create_directories(scratch);
        const FileList list = FetchList(launcher, scratch.string());
        EXPECT_EQ(FetchRange(launcher, IndexOf(list, "game.dat"), 0, 0).data, Bytes(200000, 'g'));
    }

    // Two terminals; the second address of each is its own, not the balancer's.
    RawConnection first(haproxy.Port(), 0, "127.0.0.2");
    RawConnection second(haproxy.Port(), 0, "127.0.0.2");
    RawConnection other(haproxy.Port(), 0, "127.0.0.3");
    EXPECT_TRUE(Listed(first));
    EXPECT_TRUE(Listed(second));
    EXPECT_TRUE(Listed(other));
    // Two peers and three connections: the launcher above has already closed by the end of its
    // block.
    EXPECT_TRUE(WaitForValue(metrics, "aus_server_peers_open", 2)) << Scrape(metrics);
    EXPECT_TRUE(WaitForValue(metrics, "aus_server_connections_open", 3)) << Scrape(metrics);
    {
        // The limit per address counts 127.0.0.2's connections, not HAProxy's.
        RawConnection third(haproxy.Port(), 0, "127.0.0.2");
        EXPECT_FALSE(Listed(third));
    }
    EXPECT_TRUE(
        server.WaitForLog("refused, 2 connections from 127.0.0.2 open (--max-connections-per-peer)", 5s))
        << server.Log();
    EXPECT_EQ(Value(metrics, "aus_server_connections_refused_total{reason=\"max_connections_per_peer\"}"), 1);
    // Four: the launcher and the three listed connections each sent a hello, while the refused one
    // was not counted.
    EXPECT_EQ(Value(metrics, "aus_server_launchers_total{version=\"2.1.1609211800\"}"), 4);

    const std::string firstPort = std::to_string(first.LocalPort());
    const std::string otherPort = std::to_string(other.LocalPort());
    ::shutdown(first.Descriptor(), SHUT_WR);
    ::shutdown(other.Descriptor(), SHUT_WR);
    EXPECT_TRUE(first.WaitClosed(5s));
    EXPECT_TRUE(other.WaitClosed(5s));
    EXPECT_TRUE(server.WaitForLog("connection 127.0.0.2:" + firstPort + " via 127.0.0.1:", 5s))
        << server.Log();
    EXPECT_TRUE(server.WaitForLog("connection 127.0.0.3:" + otherPort + " via 127.0.0.1:", 5s))
        << server.Log();

    // The checks every 100 ms reach the server (as connections) but not its log.
    const double connections = Value(metrics, "aus_server_connections_total");
    const std::size_t lines = server.CountInLog("connection ");
    EXPECT_TRUE(WaitForValue(metrics, "aus_server_connections_total", connections + 5, Compare::AtLeast));
    EXPECT_EQ(server.CountInLog("connection "), lines) << server.Log();
    // Every line of the balancer's address is a relayed one (the launcher above,
    // and the probe that saw HAProxy up), none a check.
    std::istringstream log(server.Log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("connection 127.0.0.1:") != std::string::npos) {
            EXPECT_NE(line.find(" via 127.0.0.1:"), std::string::npos) << line;
        }
    }
    // The health checks are not counted as PROXY header refusals either.
    EXPECT_EQ(Value(metrics, "aus_server_connections_refused_total{reason=\"proxy_header\"}"), 0);
}

TEST_F(HaproxyTest, AServerThatDoesNotNameTheBalancerRefusesItsHeaders)
{
    ServerProcess server(temp.Path() / "deploy", temp.Path(),
                         {"--proxy-from", "127.0.0.5", "--metrics", "127.0.0.1:0"});
    const std::uint16_t metrics = MetricsPortInLog(server.Log());
    Haproxy haproxy(temp.Path(), server.Port());
    RawConnection launcher(haproxy.Port(), 0, "127.0.0.2");
    EXPECT_FALSE(Listed(launcher));
    EXPECT_TRUE(
        server.WaitForLog("ended: PROXY header refused: from an address not named in --proxy-from", 5s))
        << server.Log();
    // The relayed address never reaches the log because the header carrying it is refused.
    EXPECT_EQ(server.CountInLog("127.0.0.2"), 0u) << server.Log();
    EXPECT_GE(Value(metrics, "aus_server_connections_refused_total{reason=\"proxy_header\"}"), 1);
    // No hello is counted, since the connection ends before any request is read.
    EXPECT_EQ(Value(metrics, "aus_server_requests_total{kind=\"hello\"}"), 0);
}

} // namespace
} // namespace servertest

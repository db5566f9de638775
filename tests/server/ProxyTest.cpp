// aus-server behind a balancer that speaks the PROXY protocol: the terminal
// it names is what the log and the per-address limit see; every way a header
// can be wrong closes the connection with one line.
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Protocol/LittleEndian.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace servertest {
namespace {

using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// Copies the characters of `text` into bytes, with no terminator, so a PROXY v1 line is sent
// exactly as written.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Builds a PROXY v2 header from the twelve fixed opening bytes, then `command`, then the family
// byte, then a two-byte big-endian length. The length's high byte is always 0, so `block` must
// stay under 256 bytes. An empty block gets family 0; any other block gets 0x11, TCP over IPv4.
Bytes V2Header(std::uint8_t command, const Bytes& block)
{
    const Bytes fixed{0x0D,    0x0A,
                      0x0D,    0x0A,
                      0x00,    0x0D,
                      0x0A,    0x51,
                      0x55,    0x49,
                      0x54,    0x0A,
                      command, static_cast<std::uint8_t>(block.empty() ? 0x00 : 0x11),
                      0,       static_cast<std::uint8_t>(block.size())};
    return Joined({fixed, block});
}

// A relayed connection of the terminal 192.0.2.`host`:51000.
Bytes V2Proxy(std::uint8_t host)
{
    return V2Header(0x21, {192, 0, 2, host, 127, 0, 0, 1, 0xC7, 0x38, 0x0B, 0xBB});
}

Bytes V2Local()
{
    // Version 2 with the LOCAL command and no address block, 16 bytes in all, such as a balancer's
    // own health check sends.
    return V2Header(0x20, {});
}

// Sends `header`, the hello and a file-list request; true once the list came.
bool ListedAfter(RawConnection& connection, const Bytes& header)
{
    // The header, hello and request go out in one send, so the server finds all of them right
    // after the header.
    connection.Send(Joined({header, HelloPacket(), FileListRequestPacket()}));
    try {
        const Bytes reply = connection.ReadPacket(5s);
        // A reply with a body beyond the packet header counts as the list. A time-out or closure
        // throws and gives false.
        return reply.size() > network::protocol::HeaderSize;
    } catch (const std::exception&) {
        return false;
    }
}

class ProxyTest : public ::testing::Test
{
protected:
    // A deployment with one file, so that a file-list request has something to answer.
    ProxyTest() { WriteFile(temp.Path() / "deploy" / "game.dat", Bytes{'g', 'a', 'm', 'e'}); }

    std::unique_ptr<ServerProcess> Start(const std::vector<std::string>& arguments)
    {
        return std::make_unique<ServerProcess>(temp.Path() / "deploy", temp.Path(), arguments);
    }

    TempFolder temp;
};

TEST_F(ProxyTest, LogsTheTerminalThatEitherVersionNames)
{
    const auto server = Start({"--proxy-from", "127.0.0.1"});
    const struct
    {
        const char* what;
        Bytes header;
        // The start of the expected log line. It stops at the colon because the balancer's side of
        // each connection uses an ephemeral port.
        const char* logged;
    } cases[] = {
        {"v1 TCP4", Text("PROXY TCP4 192.0.2.1 127.0.0.1 51000 3003\r\n"),
         "connection 192.0.2.1:51000 via 127.0.0.1:"},
        {"v1 TCP6", Text("PROXY TCP6 2001:db8::5 ::1 443 3003\r\n"),
         "connection [2001:db8::5]:443 via 127.0.0.1:"},
        {"v2 IPv4", V2Proxy(2), "connection 192.0.2.2:51000 via 127.0.0.1:"},
        {"v1 UNKNOWN keeps the balancer's address", Text("PROXY UNKNOWN\r\n"), "connection 127.0.0.1:"},
    };
    // All connections are served first and the log is checked afterwards, so each case's line only
    // has to appear by the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(server->Port());
        EXPECT_TRUE(ListedAfter(connection, c.header));
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(server->WaitForLog(c.logged, 5s)) << c.what << "\n" << server->Log();
    }
    // The 4 matches the four cases, each of which sent one hello and one file-list request.
    EXPECT_TRUE(server->WaitForLog("hello 2.1.1609211800, 1 requests", 5s, 4)) << server->Log();
}

TEST_F(ProxyTest, ClosesEveryWrongHeaderWithOneLine)
{
    // An idle time-out of one second lets the unfinished header end in a time-out well within the
    // five-second waits below.
    const auto server = Start({"--proxy-from", "127.0.0.1", "--idle-timeout", "1"});
    // 28 bytes in all: 16 of header and 12 of address block. The cut-off case keeps only its first
    // 20.
    const Bytes whole = V2Proxy(3);
    // The cases are a hello with no header from an address that must send one, a v1 line whose
    // port 99999 exceeds 65535, a v2 header whose high nibble says version 3, a v2 header cut
    // short before the client half-closes, and a v1 line that never ends.
    const struct
    {
        const char* what;
        Bytes sent;
        // Whether the client closes its side after sending.
        bool closes;
        const char* logged;
    } cases[] = {
        {"no header from a named address", HelloPacket(), false,
         "ended: PROXY header refused: no PROXY header"},
        {"malformed v1", Text("PROXY TCP4 192.0.2.1 127.0.0.1 51000 99999\r\n"), false,
         "ended: PROXY header refused: PROXY v1 line"},
        {"v2 of another version", V2Header(0x31, {}), false,
         "ended: PROXY header refused: PROXY v2 header of version 3"},
        {"cut off", Bytes(whole.begin(), whole.begin() + 20), true,
         "ended: PROXY header cut off: client closed"},
        {"never finished", Text("PROXY TCP4 192.0.2.1"), false, "ended: PROXY header time-out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(server->Port());
        connection.Send(c.sent);
        // Half-closing tells the server the stream has ended while the client can still see the
        // server close.
        if (c.closes) {
            ::shutdown(connection.Descriptor(), SHUT_WR);
        }
        // The server must close each connection itself; WaitClosed drains the socket until it
        // does.
        EXPECT_TRUE(connection.WaitClosed(5s));
        EXPECT_TRUE(server->WaitForLog(c.logged, 5s)) << server->Log();
        // Exactly one line, so the failure is logged once, not once per read or again on close.
        EXPECT_EQ(server->CountInLog(c.logged), 1u) << server->Log();
    }
}

TEST_F(ProxyTest, RefusesAHeaderFromAnAddressNotNamed)
{
    const auto server = Start({"--proxy-from", "127.0.0.5,10.0.0.0/8"});
    // Both header versions are tried, and each connection must end without a list.
    for (const Bytes& header : {V2Proxy(4), Text("PROXY TCP4 192.0.2.4 127.0.0.1 51000 3003\r\n")}) {
        RawConnection connection(server->Port());
        EXPECT_FALSE(ListedAfter(connection, header));
    }
    const char* refused = "connection 127.0.0.1:";
    EXPECT_TRUE(
        server->WaitForLog("ended: PROXY header refused: from an address not named in --proxy-from", 5s, 2))
        << server->Log();
    EXPECT_EQ(server->CountInLog(refused), 2u) << server->Log();
    EXPECT_EQ(server->CountInLog("192.0.2.4"), 0u) << server->Log();
    // Launchers from that address still connect as before.
    RawConnection launcher(server->Port());
    // With no header at all, an unnamed address is served directly.
    EXPECT_TRUE(ListedAfter(launcher, {}));
}

TEST_F(ProxyTest, TheLimitPerAddressCountsTheTerminalNotTheBalancer)
{
    const auto server = Start({"--proxy-from", "127.0.0.1", "--max-connections-per-peer", "2"});
    // All four connections are open before any header is sent, so the first two stay open while
    // the third is tried.
    RawConnection first(server->Port());
    RawConnection second(server->Port());
    RawConnection third(server->Port());
    RawConnection other(server->Port());
    EXPECT_TRUE(ListedAfter(first, V2Proxy(7)));
    EXPECT_TRUE(ListedAfter(second, V2Proxy(7)));
    EXPECT_FALSE(ListedAfter(third, V2Proxy(7)));
    EXPECT_TRUE(ListedAfter(other, V2Proxy(8)));
    EXPECT_TRUE(
        server->WaitForLog("refused, 2 connections from 192.0.2.7 open (--max-connections-per-peer)", 5s))
        << server->Log();
}

TEST_F(ProxyTest, AHealthCheckThatSendsNothingMoreIsNotLogged)
{
    const auto server = Start({"--proxy-from", "127.0.0.1"});
    // Each check sends a LOCAL header and closes when `check` goes out of scope at the end of the
    // iteration.
    for (int i = 0; i < 5; ++i) {
        RawConnection check(server->Port());
        check.Send(V2Local());
    }
    // A LOCAL header followed by requests is served as the balancer itself.
    RawConnection served(server->Port());
    EXPECT_TRUE(ListedAfter(served, V2Local()));
    ::shutdown(served.Descriptor(), SHUT_WR);
    EXPECT_TRUE(served.WaitClosed(5s));
    EXPECT_TRUE(server->WaitForLog("hello 2.1.1609211800, 1 requests", 5s)) << server->Log();
    // The checks ended before the served connection did.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->CountInLog("connection 127.0.0.1:"), 1u) << server->Log();
}

} // namespace
} // namespace servertest

#include "Network/Common/Client.hpp"
#include "Network/Common/Requests.hpp"
#include "support/ScriptedServer.hpp"
#include "support/WireBytes.hpp"

#include <boost/asio/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using network::common::Client;
using network::common::ClientLimits;
using network::protocol::IO_Error;
using network::protocol::TagPacketCorrupted;
using testsupport::Bytes;
using testsupport::DataReply;
using testsupport::Joined;
using testsupport::Milliseconds;
using testsupport::PacketBytes;
using testsupport::ScriptedServer;
namespace steps = testsupport::steps;

namespace {

// The bytes the client must send first on every connection; most scripts wait for exactly this
// many before they answer.
const Bytes Hello = testsupport::HelloPacket();

// Short enough that a test that waits for a time-out ends quickly, long
// enough that a busy machine does not trip it where no time-out is expected.
ClientLimits QuickLimits()
{
    ClientLimits limits;
    limits.resolveTimeout = Milliseconds{5000};
    limits.connectTimeout = Milliseconds{5000};
    limits.sendTimeout = Milliseconds{5000};
    limits.firstReplyTimeout = Milliseconds{5000};
    limits.receiveTimeout = Milliseconds{5000};
    // Some replies come a byte at a time.
    limits.minReceiveRate = 0;
    return limits;
}

// A port on 127.0.0.1 where nothing listens: bound, then closed again.
std::string RefusingPort()
{
    // Port 0 is left in the zero-initialised address, so the kernel picks a free port. getsockname
    // reads it back before the socket is closed. A connect to it is then refused unless another
    // program takes the port in the meantime.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return std::to_string(ntohs(address.sin_port));
}

// A listener that never accepts, whose queue one waiting connection already
// fills: further connection attempts get no answer at all.
class FullListener
{
public:
    FullListener()
    {
        // Binding to port 0 lets the kernel choose the port, which getsockname reads back. The
        // connect from queued is the waiting connection that fills the queue left by a backlog of
        // 0.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::connect(queued, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~FullListener()
    {
        ::close(queued);
        ::close(listener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string PortText() const { return std::to_string(port); }

private:
    // Both sockets are created in the member initialisers, before the constructor body binds and
    // connects them, and the destructor closes them. Copying is deleted so no descriptor is closed
    // twice.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int queued = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
};

} // namespace

TEST(Client, IntroducesItselfWithTheHelloPacketFirst)
{
    ScriptedServer server({steps::AwaitReceived(Hello.size())});
    Client client("127.0.0.1", server.PortText(), QuickLimits());
    EXPECT_EQ(client.Host(), "127.0.0.1");
    EXPECT_EQ(client.Port(), server.PortText());

    // No Send was called, so the hello can only have come from the constructor.
    ASSERT_TRUE(server.WaitForReceived(0, Hello.size()));
    EXPECT_EQ(server.Received(0), Hello);
}

TEST(Client, SendsTheFileListRequestAfterTheHello)
{
    const Bytes request = testsupport::FileListRequestPacket();
    // The server waits for both the hello and the request, so Received holds both by the time of
    // the comparison.
    ScriptedServer server({steps::AwaitReceived(Hello.size() + request.size())});
    Client client("127.0.0.1", server.PortText(), QuickLimits());
    client.Send(network::common::MakeFileListRequest());

    ASSERT_TRUE(server.WaitForReceived(0, Hello.size() + request.size()));
    EXPECT_EQ(server.Received(0), Joined({Hello, request}));
    EXPECT_TRUE(server.Failures().empty());
}

TEST(Client, ResolvesAHostName)
{
    ScriptedServer server({steps::AwaitReceived(Hello.size())});
    Client client("localhost", server.PortText(), QuickLimits());
    ASSERT_TRUE(server.WaitForReceived(0, Hello.size()));
}

// Each case scripts how the replies reach the client; every packet must come
// out whole, in order, with exactly the bytes sent. The server closes right
// after its last byte, so a Receive that read the socket once more than needed
// would fail with end of file.
TEST(Client, ReturnsRepliesWholeHoweverTheyArrive)
{
    const Bytes fileList = PacketBytes(0x01, 10, {0, 0, 0, 0});
    const Bytes chunk = DataReply({1, 2, 3});
    const Bytes last = DataReply(Bytes{});
    const Bytes empty = PacketBytes(0x03, 11, {});
    const Bytes large = DataReply(Bytes(100000, 0x5A));
    // Two packets back to back in one buffer: the client must split them by the length field, not
    // by how the reads happen to fall.
    const Bytes two = Joined({chunk, last});

    struct Case
    {
        const char* what;
        testsupport::Step send;
        std::vector<Bytes> packets;
    };
    const std::vector<Case> cases{
        {"one reply", steps::Send(fileList), {fileList}},
        {"two replies in one write", steps::Send(two), {chunk, last}},
        {"one byte per write", steps::SendBytewise(chunk), {chunk}},
        {"length field cut between two reads", steps::SendSplit(chunk, {2}), {chunk}},
        {"cut right after the length field", steps::SendSplit(chunk, {4}), {chunk}},
        {"second packet's length field cut", steps::SendSplit(two, {chunk.size() + 3}), {chunk, last}},
        {"length 2: empty body", steps::Send(empty), {empty}},
        {"larger than one read", steps::Send(large), {large}},
        {"large reply cut inside", steps::SendSplit(Joined({large, chunk}), {40000, 100010}), {large, chunk}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({steps::AwaitReceived(Hello.size()), c.send, steps::Close()});
        Client client("127.0.0.1", server.PortText(), QuickLimits());
        for (const auto& expected : c.packets) {
            const auto packet = client.Receive();
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(packet->Bytes(), expected);
        }
        // The server must have run through its script with no failure recorded, so every byte was
        // sent before it closed.
        EXPECT_TRUE(server.WaitForFinished(1));
        EXPECT_TRUE(server.Failures().empty());
    }
}

TEST(Client, RefusesBadPacketLengths)
{
    struct Case
    {
        std::uint32_t length;
        std::uint32_t maxPacketLength;
        // The limit of this one Receive.
        std::uint32_t receiveMax = 0xFFFFFFFF;
    };
    // A length of 2 gives an empty body, so 0 and 1 are too short for any packet. The two lengths
    // near 0xFFFFFFFF must be refused even at the largest limit. 1001 is one over the client's
    // limit in one case and over only the per-call limit in the next. 64 MiB equals the client's
    // limit but exceeds a per-call limit of 2000.
    const std::vector<Case> cases{
        {0, 1000},
        {1, 1000},
        {0xFFFFFFFC, 0xFFFFFFFF},
        {0xFFFFFFFF, 0xFFFFFFFF},
        {1001, 1000},
        {1001, 0xFFFFFFFF, 1000},
        {64u << 20, 64u << 20, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // The server then stalls: the refusal must not wait for a body.
        ScriptedServer server({steps::AwaitReceived(Hello.size()),
                               steps::Send(testsupport::LengthField(c.length)),
                               steps::Stall(Milliseconds{10000})});
        ClientLimits limits = QuickLimits();
        limits.maxPacketLength = c.maxPacketLength;
        Client client("127.0.0.1", server.PortText(), limits);
        try {
            client.Receive(c.receiveMax);
            FAIL() << "accepted";
        } catch (const IO_Error& error) {
            // The refusal is carried as TagPacketCorrupted error info on the IO_Error, with
            // exactly this text.
            const auto* text = boost::get_error_info<TagPacketCorrupted>(error);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(*text, "Invalid packet size");
        }
    }
}

// Every failure of a step surfaces as a system_error whose text begins with
// the step's name.
TEST(Client, ReportsEachFailedStepByName)
{
    struct Case
    {
        const char* what;
        std::function<void()> run;
        const char* location;
        boost::system::error_code code; // checked when set
    };
    const std::vector<Case> cases{
        {"host that does not resolve",
         [] { Client("no-such-host.invalid", "3003", QuickLimits()); },
         "resolve: ",
         {}},
        {"port where nothing listens", [] { Client("127.0.0.1", RefusingPort(), QuickLimits()); },
         "connect: ", boost::asio::error::connection_refused},
        {"server that never answers the connection attempt",
         [] {
             FullListener listener;
             ClientLimits limits = QuickLimits();
             // A connect time-out of 300 ms, so this case ends long before the default 5 seconds.
             limits.connectTimeout = Milliseconds{300};
             Client("127.0.0.1", listener.PortText(), limits);
         },
         "connect: ", boost::asio::error::timed_out},
        {"server closes while a reply is awaited",
         [] {
             ScriptedServer server({steps::AwaitReceived(Hello.size() + 7), steps::Close()});
             Client client("127.0.0.1", server.PortText(), QuickLimits());
             client.Send(network::common::MakeFileListRequest());
             client.Receive();
         },
         "read_some: ",
         {}},
        {"server closes in the middle of a reply",
         [] {
             ScriptedServer server(
                 {steps::AwaitReceived(Hello.size()), steps::Send({0x10, 0, 0, 0, 1, 11}), steps::Close()});
             Client client("127.0.0.1", server.PortText(), QuickLimits());
             client.Receive();
         },
         "read_some: ",
         {}},
        {"server stalls past the receive time-out",
         [] {
             ScriptedServer server({steps::AwaitReceived(Hello.size()), steps::Send({0x10, 0, 0}),
                                    steps::Stall(Milliseconds{10000})});
             ClientLimits limits = QuickLimits();
             // The server sends part of a reply and then stalls for 10 seconds; the 200 ms receive
             // time-out must cut the wait short.
             limits.receiveTimeout = Milliseconds{200};
             Client client("127.0.0.1", server.PortText(), limits);
             client.Receive();
         },
         "read_some: ", boost::asio::error::timed_out},
        {"server stops reading past the send time-out",
         [] {
             testsupport::ServerOptions options;
             options.receiveBufferSize = 4096;
             // The server never reads and has only a 4096-byte receive buffer, so the socket
             // buffers fill long before the 32 MiB payload is written. The write then waits until
             // the 300 ms send time-out.
             ScriptedServer server({steps::Stall(Milliseconds{10000})}, options);
             ClientLimits limits = QuickLimits();
             limits.sendTimeout = Milliseconds{300};
             Client client("127.0.0.1", server.PortText(), limits);
             network::protocol::OPacket big(false, aus::PacketKind::Download);
             const std::string filler(32u * 1024u * 1024u, 'x');
             big << filler;
             client.Send(big);
         },
         "write: ", boost::asio::error::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.location, 0), 0u) << error.what();
            if (c.code) {
                EXPECT_EQ(error.code(), c.code) << error.what();
            }
        }
        // A failure must end the call well before the stalls of the script would.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{8});
    }
}

// The limits measure progress, not totals: a reply that keeps coming at the
// floor rate or above is taken however long it takes, the server's first
// reply may come after a long silence, each request renews the time its
// reply may take to start, and a trickle below the floor is cut off.
TEST(Client, BoundsProgressNotTotals)
{
    // The size of one file-list request, so the script can wait for hello plus i requests before
    // its i-th answer.
    const std::size_t request = network::common::MakeFileListRequest().Finish()->size();
    const Bytes small = DataReply(Bytes(90, 0x33));
    const Bytes large = DataReply(Bytes(8000, 0x44));
    std::vector<std::size_t> everyHundredBytes;
    // Cuts every 100 bytes with a 20 ms pieceGap deliver 5000 bytes a second, above the 1000-byte
    // floor. About 80 pieces then take about 1.6 s, some five times the 300 ms receive limit.
    for (std::size_t cut = 100; cut < large.size(); cut += 100) {
        everyHundredBytes.push_back(cut);
    }
    struct Case
    {
        const char* what;
        // Sent after each request.
        std::vector<testsupport::Step> answer;
        Bytes reply;
        int requests;
        bool timesOut;
    };
    // Traced against the limits set below: 700 ms lies between the 300 ms receive limit and the
    // 1000 ms first-reply limit, and 1500 ms exceeds both. One byte per 20 ms is 50 bytes a
    // second, below the floor. 200 ms stays inside the 300 ms request grace. 450 ms fits the first
    // reply but exceeds the grace, so a later one of the three must time out.
    const std::vector<Case> cases{
        {"8 kB in pieces of 100 bytes every 20 ms, five times the silence limit",
         {steps::SendSplit(large, everyHundredBytes)},
         large,
         1,
         false},
        {"the first reply after a silence longer than the silence limit",
         {steps::Stall(Milliseconds{700}), steps::Send(small)},
         small,
         1,
         false},
        {"the first reply after a silence longer than the first-reply limit",
         {steps::Stall(Milliseconds{1500}), steps::Send(small)},
         small,
         1,
         true},
        {"one byte every 20 ms, below the floor", {steps::SendBytewise(small)}, small, 1, true},
        {"eight replies each 200 ms late",
         {steps::Stall(Milliseconds{200}), steps::Send(small)},
         small,
         8,
         false},
        {"replies each 450 ms late", {steps::Stall(Milliseconds{450}), steps::Send(small)}, small, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::Script script;
        // Before its i-th answer the server waits until hello plus i requests have arrived, so
        // each answer follows its own request.
        for (int i = 1; i <= c.requests; ++i) {
            script.push_back(steps::AwaitReceived(Hello.size() + request * i));
            script.insert(script.end(), c.answer.begin(), c.answer.end());
        }
        // A closing stall keeps the connection open, so a case that waits too long ends with a
        // time-out rather than end of file.
        script.push_back(steps::Stall(Milliseconds{10000}));
        testsupport::ServerOptions options;
        options.pieceGap = Milliseconds{20};
        ScriptedServer server(script, options);
        ClientLimits limits = QuickLimits();
        limits.firstReplyTimeout = Milliseconds{1000};
        limits.receiveTimeout = Milliseconds{300};
        limits.requestGrace = Milliseconds{300};
        limits.minReceiveRate = 1000;
        Client client("127.0.0.1", server.PortText(), limits);

        const auto started = std::chrono::steady_clock::now();
        int taken = 0;
        try {
            for (; taken < c.requests; ++taken) {
                client.Send(network::common::MakeFileListRequest());
                EXPECT_EQ(client.Receive()->Bytes(), c.reply);
            }
            EXPECT_FALSE(c.timesOut) << "all replies were taken";
        } catch (const boost::system::system_error& error) {
            EXPECT_TRUE(c.timesOut) << error.what() << " after " << taken << " replies";
            EXPECT_EQ(std::string(error.what()).rfind("read_some: ", 0), 0u) << error.what();
            EXPECT_EQ(error.code(), boost::asio::error::timed_out);
            // A time-out must come within 3 seconds, well before the closing 10-second stall would
            // end the case.
            EXPECT_LT(std::chrono::steady_clock::now() - started, Milliseconds{3000});
        }
    }
}

/*
 * Exercises LoopbackServer from the client side with a plain blocking socket. The tests check that
 * each connection gets its own index, that what ends a behaviour decides whether it is recorded as
 * a failure, and that Stop cuts every kind of wait short. Client connects in its constructor and
 * ReadAll reads until the server closes. Every test therefore relies on Serve closing the socket
 * once the behaviour returns.
 */
#include "support/LoopbackServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Bytes;
using testsupport::LoopbackConnection;
using testsupport::LoopbackServer;
using testsupport::Milliseconds;
using namespace std::chrono_literals;

// A blocking client socket on 127.0.0.1:port.
class Client
{
public:
    explicit Client(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect");
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(const Bytes& bytes)
    {
        // ASSERT inside a void member returns only from Send, not from the test.
        ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything until the server closes.
    Bytes ReadAll()
    {
        Bytes all;
        std::uint8_t block[4096];
        // Stops at 0, when the server closes, or at -1 on an error.
        for (ssize_t n; (n = ::recv(socket, block, sizeof block, 0)) > 0;) {
            all.insert(all.end(), block, block + n);
        }
        return all;
    }
    void Close()
    {
        if (socket >= 0) {
            ::close(socket);
            socket = -1;
        }
    }

private:
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
};

TEST(LoopbackServer, EachConnectionRunsTheBehaviourWithItsOwnIndex)
{
    LoopbackServer server([](LoopbackConnection& connection) {
        const Bytes request = connection.ReadPacket(5s);
        // Replies with the connection's index and the last byte of the request.
        connection.Send(Bytes{static_cast<std::uint8_t>(connection.Index()), request.back()}, 5s);
    });
    // Clients run one after another, so connection i answers {i, 40 + i}, for example {0, 40}
    // first.
    for (std::uint8_t i = 0; i < 3; ++i) {
        Client client(server.Port());
        client.Send(testsupport::PacketBytes(0, 10, {static_cast<std::uint8_t>(40 + i)}));
        EXPECT_EQ(client.ReadAll(), (Bytes{i, static_cast<std::uint8_t>(40 + i)}));
    }
    // Waits for all three behaviours to return before checking the count and the failures.
    EXPECT_TRUE(server.WaitForFinished(3, 5s));
    EXPECT_EQ(server.ConnectionCount(), 3u);
    EXPECT_EQ(server.Failures(), std::vector<std::string>{});
}

// How a behaviour ends decides whether the test hears of it: the peer's close
// is the normal end, anything else is a failure.
TEST(LoopbackServer, KeepsWhatEndedABehaviourOtherThanThePeerClosing)
{
    struct Case
    {
        const char* name;
        Bytes sent;
        std::function<void(LoopbackConnection&)> behaviour;
        // An empty text means the case expects no failure.
        const char* failure; // empty: none
    };
    // {1, 0} is half a header, so the read sees the close. {1,0,0,0,9} declares length 1, below 2.
    // {0,0,1,0} declares 65536, above 4096. The timeout case sends nothing and waits 50 ms.
    const Case cases[] = {
        {"peer closes while a packet is read", {1, 0}, [](auto& c) { c.ReadPacket(5s); }, ""},
        {"peer closes during a drain", {1, 2, 3}, [](auto& c) { c.Drain(); }, ""},
        {"length below the header",
         {1, 0, 0, 0, 9},
         [](auto& c) { c.ReadPacket(5s); },
         "connection 0: request length 1"},
        {"length above the limit",
         {0, 0, 1, 0},
         [](auto& c) { c.ReadPacket(5s, 4096); },
         "connection 0: request length 65536"},
        {"the behaviour throws",
         {},
         [](auto&) { throw std::runtime_error("refused"); },
         "connection 0: refused"},
        {"a read runs out of time", {}, [](auto& c) { c.ReadPacket(50ms); }, "connection 0: read: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.behaviour);
        {
            Client client(server.Port());
            if (!c.sent.empty()) {
                client.Send(c.sent);
            }
            // For failing cases the client stays connected until the server closes, so the
            // behaviour fails while the server runs and the error is kept. The other cases close
            // at once when the scope ends.
            if (*c.failure != '\0') {
                client.ReadAll();
            }
        }
        // ASSERT stops the loop here, because later cases would otherwise wait on a server that
        // never finished.
        ASSERT_TRUE(server.WaitForFinished(1, 5s));
        const auto expected =
            *c.failure == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.failure};
        EXPECT_EQ(server.Failures(), expected);
    }
}

// A behaviour that waits on a quiet peer must not hold the test up: stopping
// wakes every wait, and what the stop ends is not a failure.
TEST(LoopbackServer, StoppingEndsEveryWaitAtOnce)
{
    // Each wait would last a minute or more unless Stop ends it.
    const std::function<void(LoopbackConnection&)> waits[] = {
        [](LoopbackConnection& c) { c.Pause(Milliseconds{60000}); },
        [](LoopbackConnection& c) { c.ReadPacket(Milliseconds{60000}); },
        [](LoopbackConnection& c) { c.Drain(); },
    };
    for (const auto& wait : waits) {
        auto server = std::make_unique<LoopbackServer>(wait);
        Client client(server->Port());
        // Polls for up to 5 s until the connection is accepted, so Stop meets a running behaviour
        // rather than an idle server.
        for (int i = 0; i < 500 && server->ConnectionCount() == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const auto start = std::chrono::steady_clock::now();
        server->Stop();
        // The 10 s bound is far below the 60 s waits, so passing shows that Stop woke them.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // The ConnectionOver caused by Stop, and Pause's quiet return, leave no failures.
        EXPECT_EQ(server->Failures(), std::vector<std::string>{});
    }
}

} // namespace

/*
 * Opens 500 raw connections to a server over a 40-file deployment, spread across four loopback
 * source addresses. Each connection sends a hello and a file-list request before any reply is
 * read. The test then checks that every connection received the same list, that the server logged
 * each close, and that it refused none.
 */
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <poll.h>

namespace servertest {
namespace {

using testsupport::PatternBytes;
using testsupport::RaiseDescriptorLimit;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

using namespace std::chrono_literals;

TEST(ManyConnectionsTest, FiveHundredConcurrentListRequestsAreAllServed)
{
    constexpr std::size_t Connections = 500;
    // Raised first because the process holds 500 sockets at once.
    RaiseDescriptorLimit();
    TempFolder temp;
    const auto deployment = temp.Path() / "deploy";
    for (int i = 0; i < 40; ++i) {
        WriteFile(deployment / ("dir" + std::to_string(i % 4) + "/file" + std::to_string(i)),
                  PatternBytes(100 + i, i));
    }
    ServerProcess server(deployment, temp.Path());

    // Everyone connects and asks before anyone is answered, from a few
    // addresses, as terminals of a few rooms would.
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (std::size_t i = 0; i < Connections; ++i) {
        clients.push_back(
            std::make_unique<RawConnection>(server.Port(), 0, "127.0.0." + std::to_string(1 + i % 4)));
        auto request = HelloPacket();
        const auto list = FileListRequestPacket();
        request.insert(request.end(), list.begin(), list.end());
        clients.back()->Send(request);
    }
    // The first reply is the reference. It must exceed 32 bytes per file (1280 for 40 files), so a
    // short or empty reply cannot pass as the list.
    const Bytes expected = clients.front()->ReadPacket();
    ASSERT_GT(expected.size(), 40u * 32);
    std::size_t served = 1;
    for (std::size_t i = 1; i < Connections; ++i) {
        // Each later read may wait up to 30 s.
        const Bytes reply = clients[i]->ReadPacket(30s);
        served += reply == expected ? 1 : 0;
    }
    EXPECT_EQ(served, Connections);
    // Destroying the connections closes them, and the log must then show one client close per
    // connection.
    clients.clear();
    EXPECT_TRUE(server.WaitForLog("ended: client closed", 30s, Connections)) << server.Log().substr(0, 2000);
    EXPECT_EQ(server.CountInLog("refused"), 0u);
}

} // namespace
} // namespace servertest

// A client on a slow venue link reads every reply to its last byte with
// aus-server's default limits: the write time-out times each wait for room,
// not a whole reply, and no floor rate cuts a download. The server's send
// buffer is kept small, as a slow link keeps it; loopback's would hide the
// slow reader.
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempFolder;

// Reads one whole packet at about `bytesPerSecond`, a few hundred bytes at a time.
Bytes ReadSlowly(RawConnection& connection, std::size_t bytesPerSecond, std::chrono::seconds limit)
{
    constexpr auto Tick = 100ms;
    const std::size_t perTick = bytesPerSecond / 10;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes packet;
    std::size_t wanted = 4;
    while (packet.size() < wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("packet not read in time: " + std::to_string(packet.size()) + " bytes");
        }
        Bytes piece(std::min(perTick, wanted - packet.size()));
        const ssize_t got = ::recv(connection.Descriptor(), piece.data(), piece.size(), MSG_DONTWAIT);
        if (got == 0) {
            throw std::runtime_error("closed by the server after " + std::to_string(packet.size()) +
                                     " bytes");
        }
        if (got > 0) {
            packet.insert(packet.end(), piece.begin(), piece.begin() + got);
        }
        if (packet.size() >= 4 && wanted == 4) {
            wanted = 4 + (packet[0] | packet[1] << 8 | packet[2] << 16 | std::size_t{packet[3]} << 24);
        }
        std::this_thread::sleep_for(Tick);
    }
    return packet;
}

std::map<std::string, std::string> SmallSendBuffer()
{
    std::string asanOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // A sanitized server accepts a preloaded library that is not its runtime.
    asanOptions += std::string(asanOptions.empty() ? "" : ":") + "verify_asan_link_order=0";
    return {{"LD_PRELOAD", AUS_SMALL_SEND_BUFFER_LIBRARY},
            {"AUS_TEST_SEND_BUFFER", "4096"},
            {"ASAN_OPTIONS", asanOptions}};
}

// A write time-out of 5 s stands for the default 30 s: the list and the file
// each take twice that at 3 KB/s. Loopback's large segments let a slow
// reader's window open only in bursts, so a shorter one would be met honestly.
TEST(SlowReader, GetsTheListAndEveryFileToTheLastByteAtThreeKilobytesASecond)
{
    TempFolder temp;
    const auto deployment = temp.Path() / "deploy";
    for (int i = 0; i < 500; ++i) {
        testsupport::WriteFile(deployment / "levels" / ("level-" + std::to_string(1000 + i) + ".dat"),
                               testsupport::PatternText(10, i));
    }
    const Bytes file = testsupport::PatternBytes(30000, 3);
    testsupport::WriteFile(deployment / "big.bin", file);
    testsupport::ServerProcess server(deployment, temp.Path(), {"--write-timeout", "5"}, SmallSendBuffer());

    RawConnection connection(server.Port(), 4096);
    connection.Send(Joined({HelloPacket(), FileListRequestPacket()}));
    Bytes list;
    ASSERT_NO_THROW(list = ReadSlowly(connection, 3000, 60s)) << server.Log();
    ASSERT_GT(list.size(), 30000u) << "the list must take two write time-outs";
    EXPECT_EQ(list[5], 10);
    // The entries are in the order the walk found them; big.bin's index is in its entry.
    const Bytes name{'b', 'i', 'g', '.', 'b', 'i', 'n'};
    const auto at = std::search(list.begin(), list.end(), name.begin(), name.end());
    ASSERT_NE(at, list.end());
    const auto index = static_cast<std::uint16_t>(*(at - 6) | *(at - 5) << 8);

    connection.Send(DownloadRequestPacket(index, 0, 0));
    Bytes received;
    for (;;) {
        const Bytes reply = ReadSlowly(connection, 3000, 60s);
        ASSERT_GE(reply.size(), 11u);
        ASSERT_EQ(reply[6], 1) << "refused";
        const std::size_t count = reply[7] | reply[8] << 8 | reply[9] << 16 | std::size_t{reply[10]} << 24;
        if (count == 0) {
            break;
        }
        received.insert(received.end(), reply.begin() + 11, reply.end());
    }
    EXPECT_EQ(received, file);
    EXPECT_EQ(server.CountInLog("time-out"), 0u) << server.Log();
    EXPECT_EQ(server.CountInLog("slower than"), 0u) << server.Log();
}

} // namespace
} // namespace servertest

// One address cannot take the server: not by opening every slot, and not by
// holding its slots with replies it takes just fast enough to beat the write
// time-out.
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace servertest {
namespace {

using testsupport::RaiseDescriptorLimit;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t Slots = 40;
constexpr std::size_t PerPeer = 8;

TEST(OnePeerTest, ALauncherIsServedWhileOneAddressFloodsAndAnotherTrickles)
{
    RaiseDescriptorLimit();
    TempFolder temp;
    const auto deployment = temp.Path() / "deploy";
    WriteFile(deployment / "small.txt", Bytes{'o', 'k'});
    // Sparse: large enough that no trickle reaches its end.
    const int fd = ::open((deployment / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
    ::close(fd);
    // Each batch is taken well within the 2 s time-out, the reply as a whole
    // far below 4 MiB/s.
    ServerProcess server(deployment, temp.Path(),
                         {"--max-connections", std::to_string(Slots), "--max-connections-per-peer",
                          std::to_string(PerPeer), "--write-timeout", "2", "--min-download-rate",
                          std::to_string(4 << 20), "--idle-timeout", "60"});
    std::uint16_t bigIndex = 0;
    {
        network::common::Client client("127.0.0.1", server.PortText());
        const auto scratch = temp.Path() / "index";
        fs::create_directories(scratch);
        bigIndex = IndexOf(FetchList(client, scratch.string()), "big.bin");
    }

    std::vector<std::unique_ptr<RawConnection>> flood;
    for (std::size_t i = 0; i < Slots; ++i) {
        flood.push_back(std::make_unique<RawConnection>(server.Port(), 0, "127.0.0.2"));
    }
    EXPECT_TRUE(server.WaitForLog("--max-connections-per-peer", 10s, Slots - PerPeer)) << server.Log();

    std::vector<std::unique_ptr<RawConnection>> trickle;
    for (std::size_t i = 0; i < PerPeer; ++i) {
        trickle.push_back(std::make_unique<RawConnection>(server.Port(), 8192, "127.0.0.3"));
        auto request = HelloPacket();
        const auto download = DownloadRequestPacket(bigIndex, 0, 0);
        request.insert(request.end(), download.begin(), download.end());
        trickle.back()->Send(request);
    }
    // 64 KiB every 50 ms on each: 1.25 MiB/s.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            bool open = false;
            for (auto& connection : trickle) {
                open = connection->ReadAvailable(64 * 1024) || open;
            }
            if (!open) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    network::common::Client launcher("127.0.0.1", server.PortText());
    const auto scratch = temp.Path() / "launcher";
    fs::create_directories(scratch);
    const FileList list = FetchList(launcher, scratch.string());
    EXPECT_EQ(FetchRange(launcher, IndexOf(list, "small.txt"), 0, 0).data, (Bytes{'o', 'k'}));

    const bool cutOff = server.WaitForLog("ended: download slower than --min-download-rate", 20s, PerPeer);
    stop = true;
    reader.join();
    EXPECT_TRUE(cutOff) << server.Log();
    EXPECT_EQ(server.CountInLog("ended: write time-out"), 0u) << server.Log();
    // The flood's connections beyond its share were closed at once.
    std::size_t closed = 0;
    for (auto& connection : flood) {
        closed += connection->WaitClosed(10ms) ? 1 : 0;
    }
    EXPECT_EQ(closed, Slots - PerPeer);
}

} // namespace
} // namespace servertest

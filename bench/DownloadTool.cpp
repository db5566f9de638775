// Downloads a whole deployment from an update server the way the launcher's
// download step does: the file list over one connection, then every file
// through the download manager into a target directory. Prints one line of
// figures for the comparison script.
//
//   bench_download HOST PORT TARGET_DIR

#include "Network/Common/Client.hpp"
#include "Network/Common/DownloadManager.hpp"
#include "Network/Common/Requests.hpp"
#include "aus/PacketKind.hpp"
#include "update/FileList.hpp"
#include "update/FileName.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_download HOST PORT TARGET_DIR\n");
        return 2;
    }
    try {
        // The same connection carries the file-list request first and is then handed to the
        // download manager.
        auto client = std::make_shared<network::common::Client>(argv[1], argv[2]);
        client->Send(network::common::MakeFileListRequest());
        const auto reply = client->Receive();
        // Both the packet kind and the reply flag are checked before any of the reply is read as a
        // file list.
        if (reply->Kind() != static_cast<std::uint8_t>(aus::PacketKind::FileList) || !reply->IsReply()) {
            std::fprintf(stderr, "bench_download: unexpected reply to the file-list request\n");
            return 1;
        }
        FileList list(argv[3]);
        *reply >> list;

        // The clock starts after the file list has been read, so the elapsed time covers only the
        // downloads.
        const auto started = std::chrono::steady_clock::now();
        network::common::DownloadManager manager(client);
        std::uint64_t listed = 0;
        for (const auto& entry : list.Entries()) {
            // Each file is written under the target root with ".upd" added to its listed name.
            const auto target = PathOfName(list.Root(), entry.name + ".upd").string();
            manager.Add(std::make_shared<network::common::File>(entry.index, target, entry.size));
            listed += entry.size;
        }
        std::atomic<std::uint64_t> received{0};
        // The progress callback may report totals out of order, so the compare-exchange loop keeps
        // the largest total seen and received never goes down.
        const auto jobs = manager.Run([&received](std::uint64_t done, std::uint64_t) {
            auto seen = received.load();
            while (done > seen && !received.compare_exchange_weak(seen, done)) {
            }
        });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // The throughput uses the listed sizes rather than the received count, and ru_maxrss,
        // which Linux gives in kilobytes, is divided by 1024 to get megabytes.
        std::printf("files %zu jobs %u bytes %llu seconds %.3f MB/s %.1f peak-rss-MB %.1f\n",
                    list.Entries().size(), jobs, static_cast<unsigned long long>(received.load()),
                    elapsed.count(), static_cast<double>(listed) / 1e6 / elapsed.count(),
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_download: %s\n", error.what());
        return 1;
    }
}

// Times a file-list rebuild (every file hashed) and a load of the unchanged
// tree from its Update.db, or the start's sweep for ".$$$" leftovers, on a
// directory given on the command line.
//   bench_rebuild_load DIR [rebuild|load|both|sweep]
// The load and the sweep are the fastest of three runs. "rebuild" alone suits
// /usr/bin/time -v for the peak memory of a rebuild.
#include "update/FileList.hpp"
#include "update/Installation.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace {

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <typename F>
double Time(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [rebuild|load|both|sweep]\n", argv[0]);
        return 2;
    }
    const std::string mode = argc > 2 ? argv[2] : "both";
    try {
        if (mode == "sweep") {
            Installation installation(argv[1]);
            double seconds = 1e9;
            for (int run = 0; run < 3; ++run) {
                seconds = std::min(seconds, Time([&] { installation.Sweep(); }));
            }
            std::printf("sweep: %.4f s\n", seconds);
            return 0;
        }
        FileList list(argv[1]);
        if (mode == "rebuild" || mode == "both") {
            const double seconds = Time([&] { list.Rebuild(false, 0); });
            std::uint64_t bytes = 0;
            for (const FileEntry& entry : list.Entries()) {
                bytes += entry.size;
            }
            std::printf("rebuild: %zu files, %.1f MiB, %.3f s, %.1f MiB/s\n", list.Entries().size(),
                        static_cast<double>(bytes) / (1 << 20), seconds,
                        static_cast<double>(bytes) / (1 << 20) / seconds);
            if (!list.Save()) {
                std::fprintf(stderr, "save failed\n");
                return 1;
            }
        }
        if (mode == "load" || mode == "both") {
            // The fastest of three: the figure is the work, not the machine's noise.
            bool loaded = true;
            double seconds = 1e9;
            for (int run = 0; run < 3; ++run) {
                seconds = std::min(seconds, Time([&] { loaded = loaded && list.Load(); }));
            }
            if (!loaded) {
                std::fprintf(stderr, "load failed: no Update.db from a rebuild\n");
                return 1;
            }
            std::printf("load: %zu files, %.3f s, modified %s\n", list.Entries().size(), seconds,
                        list.IsModified() ? "yes" : "no");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

// Arbitrary bytes as "Update.db" in an installation of two files. Load and
// ReadCache must end in false or a list, never a crash, a hang or an
// allocation beyond the file's size (run with -malloc_limit_mb).
#include "update/FileList.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace fs = boost::filesystem;

namespace {

const fs::path& Root()
{
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / fs::unique_path("fuzz-update-db-%%%%-%%%%");
        fs::create_directories(dir / "d");
        std::ofstream((dir / "a").string()) << "a";
        std::ofstream((dir / "d" / "b").string()) << "b";
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream cache((Root() / "Update.db").string(), std::ios::binary | std::ios::trunc);
        cache.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    FileList list(Root().string());
    if (list.ReadCache()) {
        (void)list.Entries().size();
    }
    if (list.Load()) {
        for (const FileEntry& entry : list.Entries()) {
            if (entry.name != "a" && entry.name != "d\\b") {
                __builtin_trap();
            }
        }
    }
    return 0;
}

// Arbitrary bytes as "Update.db". Decoding must end in records or an
// incomplete read, never a crash, a hang or an allocation beyond the bytes'
// size (run with -malloc_limit_mb); records decoded in full encode and decode
// to the same records, and checked against an installation of two files only
// those two names remain.
#include "update/CacheCodec.hpp"
#include "update/CacheRefresh.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>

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

bool SameRecord(const FileEntry& a, const FileEntry& b)
{
    return a.index == b.index && a.name == b.name && a.size == b.size && a.writeTime == b.writeTime &&
           a.digest == b.digest && a.required == b.required;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    filelist::DecodedCache decoded = filelist::DecodeCache(std::span(data, size));
    if (!decoded.complete) {
        return 0;
    }
    const auto again = filelist::DecodeCache(filelist::EncodeCache(decoded.entries));
    if (!again.complete || !std::equal(decoded.entries.begin(), decoded.entries.end(), again.entries.begin(),
                                       again.entries.end(), SameRecord)) {
        __builtin_trap();
    }
    filelist::Refresh(Root(), decoded.entries);
    for (const FileEntry& entry : decoded.entries) {
        if (entry.name != "a" && entry.name != "d\\b") {
            __builtin_trap();
        }
    }
    return 0;
}

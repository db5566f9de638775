// Arbitrary bytes as "Downloads.db". Decoding must end in names or a damaged
// record, never a crash or a hang; names decoded are safe download names below
// the root, and encode and decode to the same names.
#include "update/DownloadRecord.hpp"
#include "update/FileName.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unordered_set<std::string> names;
    try {
        names = DownloadRecord::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const DamagedRecordError&) {
        return 0;
    }
    for (const std::string& name : names) {
        if (!IsSafeName(name) || !name.ends_with(".upd")) {
            __builtin_trap();
        }
    }
    if (DownloadRecord::Decode(DownloadRecord::Encode(names)) != names) {
        __builtin_trap();
    }
    return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// A downloaded file and what the server's list says it must be.
struct ExpectedFile
{
    std::string path;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> digest;
    // The digest of the bytes as they were written, when known: the file
    // need not be read again.
    std::optional<std::vector<std::uint8_t>> written;
};

using HashOfFile = std::function<std::vector<std::uint8_t>(const std::string& path)>;

// The positions of the files whose size or SHA-256 differs from the expected
// one (a file that cannot be read differs). Hashes what must be read on all
// cores, with `hash` (by default the file's SHA-256). A failure on any thread
// (no memory, a thread that cannot start) is thrown once every thread has ended.
std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files);
std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files, const HashOfFile& hash);

} // namespace launcher

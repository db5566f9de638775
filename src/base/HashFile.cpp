#include "base/HashFile.hpp"

#include "base/LongPath.hpp"
#include "base/ParallelFor.hpp"
#include "base/Sha256.hpp"

#include <array>
#include <cstdio>
#include <memory>

namespace base {

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Large enough that reading costs little next to hashing; fixed, so memory
// does not grow with the file.
constexpr std::size_t BlockSize = 64 * 1024;

} // namespace

std::vector<std::uint8_t> HashFile(const std::string& path, std::vector<std::uint8_t>* content)
{
    // fopen shares the file with other readers and writers on every platform.
    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(path, "rb"));
    if (!file) {
        return {};
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    Sha256 hasher;
    auto block = std::make_unique<std::array<std::uint8_t, BlockSize>>();
    while (true) {
        const std::size_t count = std::fread(block->data(), 1, block->size(), file.get());
        hasher.Update(block->data(), count);
        if (content != nullptr) {
            content->insert(content->end(), block->data(), block->data() + count);
        }
        if (count < block->size()) {
            break;
        }
    }
    // A read error gives no digest, just as a file that cannot be opened:
    // the digest of part of a file would pass for the digest of all of it.
    if (std::ferror(file.get()) != 0) {
        return {};
    }
    return hasher.Final();
}

void HashInParallel(const std::vector<HashJob>& jobs)
{
    ParallelFor(jobs.size(),
                [&jobs](std::size_t i) { *jobs[i].digest = HashFile(jobs[i].path, jobs[i].content); });
}

} // namespace base

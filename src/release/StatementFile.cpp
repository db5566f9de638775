/*
 * Reads a file whole as bytes, or writes one whole through base::ReplaceFile. When reading, a
 * missing file gives nullopt, and an open or read failure throws std::system_error naming the step
 * and the path.
 */
#include "release/StatementFile.hpp"

#include "base/ReplaceFile.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace release {

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void Fail(int error, const std::string& step)
{
    throw std::system_error(error, std::generic_category(), step);
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadIfPresent(const std::string& path)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        // Only ENOENT counts as absent. Any other open error throws.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        Fail(errno, "open " + path);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[4096];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + got);
        // A short block ends the loop at end of file and on a read error alike, and ferror below
        // tells the two apart.
        if (got < sizeof block) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        Fail(EIO, "read " + path);
    }
    return bytes;
}

void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    base::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      base::Permissions::New);
}

} // namespace release

#include "release/StatementFile.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

int SyncToDisk(std::FILE* file)
{
#ifdef _WIN32
    return ::_commit(::_fileno(file));
#else
    return ::fsync(::fileno(file));
#endif
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadIfPresent(const std::string& path)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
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
    const std::string temporary = path + ".$$$";
    {
        File file(std::fopen(temporary.c_str(), "wb"));
        if (!file) {
            Fail(errno, "create " + temporary);
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
            std::fflush(file.get()) != 0 || SyncToDisk(file.get()) != 0) {
            const int error = errno;
            file.reset();
            std::remove(temporary.c_str());
            Fail(error, "write " + temporary);
        }
        if (std::fclose(file.release()) != 0) {
            const int error = errno;
            std::remove(temporary.c_str());
            Fail(error, "close " + temporary);
        }
    }
    boost::system::error_code error;
    boost::filesystem::rename(temporary, path, error);
    if (error) {
        std::remove(temporary.c_str());
        throw std::system_error(error.value(), std::generic_category(), "rename " + temporary);
    }
}

} // namespace release

/*
 * Replaces a file as a whole. The new contents go to a sibling temporary file, which is forced to
 * disk, given the old file's permissions and renamed over the target. Any failure removes the
 * temporary file and rethrows, so the target keeps its old contents.
 */
#include "settings/ReplaceFile.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace settings {

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

int SyncToDisk(std::FILE* file)
{
#if defined(_WIN32)
    return ::_commit(::_fileno(file));
#else
    return ::fsync(::fileno(file));
#endif
}

[[noreturn]] void Fail(int error, const std::string& step)
{
    throw std::system_error(error, std::generic_category(), step);
}

void WriteWhole(const std::string& temporary, const std::string& contents)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
    if (!file) {
        Fail(errno, "create " + temporary);
    }
    if (std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        std::fflush(file.get()) != 0) {
        Fail(errno, "write " + temporary);
    }
    if (SyncToDisk(file.get()) != 0) {
        Fail(errno, "sync " + temporary);
    }
    // release passes the handle to this fclose, so the unique_ptr does not close it a second time,
    // and a close error is reported rather than lost.
    if (std::fclose(file.release()) != 0) {
        Fail(errno, "close " + temporary);
    }
}

} // namespace

void ReplaceFile(const std::string& path, const std::string& contents)
{
    namespace fs = boost::filesystem;
    // A temporary file left from an earlier run is truncated by the "wb" open rather than reused.
    const std::string temporary = path + ".$$$";
    try {
        WriteWhole(temporary, contents);
        boost::system::error_code error;
        const auto old = fs::status(path, error);
        // When the target is missing or its status cannot be read, the temporary file keeps the
        // permissions it was created with.
        if (!error && fs::exists(old)) {
            fs::permissions(temporary, old.permissions(), error);
            if (error) {
                throw std::system_error(error.value(), std::generic_category(),
                                        "set permissions of " + temporary);
            }
        }
        fs::rename(temporary, path, error);
        if (error) {
            throw std::system_error(error.value(), std::generic_category(),
                                    "rename " + temporary + " to " + path);
        }
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

} // namespace settings

/*
 * Answers one status query per path with links followed. On Windows it takes three Boost calls
 * (status, write time, and size for a regular file); on POSIX a single fstatat, relative to an
 * open directory or to the working directory.
 */
#include "base/FileStatus.hpp"

#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <boost/filesystem/operations.hpp>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace base {

FileStatus StatusOf(const boost::filesystem::path& path, boost::system::error_code& error)
{
    // Cleared first so a success leaves it empty even when the caller reuses it.
    error.clear();
    FileStatus result;
#ifdef _WIN32
    const auto status = boost::filesystem::status(path, error);
    if (error) {
        return result;
    }
    // boost::filesystem::status reports a missing path as file_not_found without setting an error,
    // so one is set here to match the POSIX branch.
    if (status.type() == boost::filesystem::file_not_found) {
        error = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
        return result;
    }
    result.regular = boost::filesystem::is_regular_file(status);
    result.writeTime = static_cast<std::int64_t>(boost::filesystem::last_write_time(path, error));
    // Size stays 0 for anything but a regular file, and is not queried once the write time failed.
    if (!error && result.regular) {
        result.size = boost::filesystem::file_size(path, error);
    }
#else
    // One stat call answers what takes Boost three (status, size, write
    // time). A start with an unchanged tree spends nearly all its time here.
    result = StatusAt(AT_FDCWD, path.c_str(), error);
#endif
    return result;
}

#ifndef _WIN32
FileStatus StatusAt(int directory, const char* name, boost::system::error_code& error)
{
    error.clear();
    FileStatus result;
    struct stat info = {};
    // Flag 0: links are followed.
    if (::fstatat(directory, name, &info, 0) != 0) {
        error.assign(errno, boost::system::system_category());
        return result;
    }
    result.regular = S_ISREG(info.st_mode);
    result.size = static_cast<std::uint64_t>(info.st_size);
    result.writeTime = static_cast<std::int64_t>(info.st_mtime);
    return result;
}
#endif

bool IsNotFound(const boost::system::error_code& error)
{
    // ENOTDIR counts too: a path through a file, such as "a.txt/b", also has nothing there.
    return error == boost::system::errc::no_such_file_or_directory ||
           error == boost::system::errc::not_a_directory;
}

} // namespace base

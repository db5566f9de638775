/*
 * Replaces a file's contents so that the target holds either the old file or the whole new one.
 * The bytes go to a fresh temporary file beside it, which is flushed, synced and closed first. It
 * may then take the old file's permissions, and only after that is it renamed over the target.
 * Every failure removes the temporary file and is thrown as a ReplaceError naming its step.
 */
#include "base/ReplaceFile.hpp"

#include "base/LongPath.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace base {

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

[[noreturn]] void Fail(ReplaceStep step, int error, const std::string& what)
{
    throw ReplaceError(step, std::error_code(error, std::generic_category()), what);
}

// The temporary file is always made new: a link left under its name (or put
// there by someone else) is removed, never written through, and anything else
// in the way that unlink cannot remove fails the creation.
std::FILE* CreateNew(const std::string& temporary)
{
#if defined(_WIN32)
    const std::wstring wide = LongPath(temporary);
    ::_wunlink(wide.c_str());
    const int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) {
        ::_close(fd);
    }
#else
    ::unlink(temporary.c_str());
    // O_EXCL fails if anything reappears under the name between the unlink and the open, so the
    // file opened is one this call made.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    // The descriptor is closed by hand only when fdopen failed; once fdopen succeeds, fclose owns
    // it.
    if (fd >= 0 && file == nullptr) {
        ::close(fd);
    }
#endif
    // What is in the way is named as such, rather than as a mere "exists".
    boost::system::error_code ignored;
    if (file == nullptr && errno == EEXIST &&
        boost::filesystem::is_directory(boost::filesystem::symlink_status(temporary, ignored))) {
        errno = EISDIR;
    }
    return file;
}

void WriteWhole(const std::string& temporary, std::string_view contents)
{
    std::unique_ptr<std::FILE, FileCloser> file(CreateNew(temporary));
    if (!file) {
        Fail(ReplaceStep::Create, errno, "create " + temporary);
    }
    if (std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        std::fflush(file.get()) != 0) {
        Fail(ReplaceStep::Write, errno, "write " + temporary);
    }
    if (SyncToDisk(file.get()) != 0) {
        Fail(ReplaceStep::Sync, errno, "sync " + temporary);
    }
    // release hands the stream to this fclose so that its result is checked; an earlier Fail
    // leaves the unique_ptr to close it.
    if (std::fclose(file.release()) != 0) {
        Fail(ReplaceStep::Close, errno, "close " + temporary);
    }
}

void KeepPermissions(const std::string& path, const std::string& temporary)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    const auto old = fs::status(path, error);
    // When there is no old file, or its status cannot be read, the new file keeps its own
    // permissions.
    if (error || !fs::exists(old)) {
        return;
    }
    fs::permissions(temporary, old.permissions(), error);
    if (error) {
        Fail(ReplaceStep::SetPermissions, error.value(), "set permissions of " + temporary);
    }
}

} // namespace

std::string TemporaryFileFor(const std::string& path)
{
    // "Settings.ini" gets "Settings.ini.$$$" in the same directory, so the rename stays on one
    // file system.
    return path + ".$$$";
}

void ReplaceFile(const std::string& path, std::string_view contents, Permissions permissions)
{
    namespace fs = boost::filesystem;
    const std::string temporary = TemporaryFileFor(path);
    try {
        WriteWhole(temporary, contents);
        if (permissions == Permissions::KeepOld) {
            KeepPermissions(path, temporary);
        }
        boost::system::error_code error;
        fs::rename(PathToOpen(fs::path(temporary)), PathToOpen(fs::path(path)), error);
        if (error) {
            throw ReplaceError(ReplaceStep::Rename, error, "rename " + temporary + " to " + path);
        }
    } catch (...) {
        // A failure to remove the temporary file is ignored, so that the original error is the one
        // rethrown.
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

} // namespace base

/*
 * Opens files below a directory without following links, and moves whole byte ranges at an offset.
 * OpenBeneath tries one openat2 call first; once that call proves missing or blocked, a
 * process-wide flag sends every later open to a walk that opens one folder at a time.
 */
#include "FileDescriptor.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace aus::server {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this check, self-assignment would close the descriptor and then keep the closed
    // number.
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = other.Release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

int FileDescriptor::Release()
{
    // Leaving -1 behind stops the moved-from owner's destructor from closing a descriptor that is
    // now held elsewhere.
    return std::exchange(fd, -1);
}

namespace {

// One system call for the whole path where the kernel can refuse every link
// on the way itself; -1 with ENOSYS where it cannot.
int OpenWithoutLinks(int directory, const std::string& relative)
{
    // Set once for the whole process; relaxed order suffices because a thread that misses the
    // store only makes one more failing call.
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // RESOLVE_BENEATH refuses absolute paths and ".." steps out of `directory`; O_NONBLOCK keeps a
    // pipe from blocking the open.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const auto fd = static_cast<int>(::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how));
    // Filters that block the call answer EPERM; take the folder walk then too.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // From here on every call skips openat2, and ENOSYS tells OpenBeneath to take the folder
        // walk.
        unsupported.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return fd;
}

// A folder at a time, each opened without following a link.
FileDescriptor OpenPartByPart(int directory, const std::string& relative)
{
    FileDescriptor folder(-1);
    int at = directory;
    std::size_t start = 0;
    for (std::size_t end = relative.find('/'); end != std::string::npos; end = relative.find('/', start)) {
        const std::string part = relative.substr(start, end - start);
        // For "a/b/f", this opens "a" beneath `directory`, then "b" beneath "a", closing "a" only
        // once "b" is open; "f" is then opened beneath "b" below.
        folder = FileDescriptor(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.Get() < 0) {
            // Still -1, so the caller sees the errno that openat left.
            return folder;
        }
        at = folder.Get();
        start = end + 1;
    }
    return FileDescriptor(
        ::openat(at, relative.c_str() + start, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace

FileDescriptor OpenBeneath(int directory, const std::string& relative)
{
    const int fd = OpenWithoutLinks(directory, relative);
    // A real failure such as ELOOP or ENOENT is returned as is; only ENOSYS falls back to the
    // walk.
    if (fd >= 0 || errno != ENOSYS) {
        return FileDescriptor(fd);
    }
    return OpenPartByPart(directory, relative);
}

bool ReadFullyAt(int fd, std::span<std::uint8_t> to, std::uint64_t offset)
{
    while (!to.empty()) {
        const ssize_t got = ::pread(fd, to.data(), to.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte read means the end of the file came before the last byte.
        if (got <= 0) {
            return false;
        }
        to = to.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool WriteFullyAt(int fd, std::span<const std::uint8_t> from, std::uint64_t offset)
{
    while (!from.empty()) {
        const ssize_t put = ::pwrite(fd, from.data(), from.size(), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        from = from.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

} // namespace aus::server

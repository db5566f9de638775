#include "FileDescriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace aus::server {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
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
    return std::exchange(fd, -1);
}

FileDescriptor OpenBeneath(int directory, const std::string& relative)
{
    FileDescriptor folder(-1);
    int at = directory;
    std::size_t start = 0;
    for (std::size_t end = relative.find('/'); end != std::string::npos; end = relative.find('/', start)) {
        const std::string part = relative.substr(start, end - start);
        folder = FileDescriptor(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.Get() < 0) {
            return folder;
        }
        at = folder.Get();
        start = end + 1;
    }
    return FileDescriptor(
        ::openat(at, relative.c_str() + start, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool ReadFullyAt(int fd, std::span<std::uint8_t> to, std::uint64_t offset)
{
    while (!to.empty()) {
        const ssize_t got = ::pread(fd, to.data(), to.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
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

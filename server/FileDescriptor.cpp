#include "FileDescriptor.hpp"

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

} // namespace aus::server

#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace aus::server {

// Owns an open file descriptor; closes it when dropped.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int Get() const { return fd; }
    int Release();

private:
    int fd = -1;
};

// Opens `relative` ('/' between parts) for reading below the open directory
// `directory` without following a link at any part: a link put in place of a
// folder or of the file after the snapshot makes the open fail (ELOOP or
// ENOTDIR) instead of leading elsewhere. A pipe or device put there does not
// block the open. -1 with errno set on failure.
FileDescriptor OpenBeneath(int directory, const std::string& relative);

// Reads or writes all of the bytes at `offset`, across short transfers and
// interruptions; false on an error or an end of file before the last byte.
bool ReadFullyAt(int fd, std::span<std::uint8_t> to, std::uint64_t offset);
bool WriteFullyAt(int fd, std::span<const std::uint8_t> from, std::uint64_t offset);

} // namespace aus::server

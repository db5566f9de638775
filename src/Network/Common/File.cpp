#include "Network/Common/File.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <iterator>
#include <utility>

namespace network::common {

File::File(std::uint16_t index, std::string path, std::uint64_t size, Hashing hashing)
    : index(index), path(std::move(path)), size(size),
      digest(hashing == Hashing::WhileWriting ? std::make_unique<WrittenDigest>() : nullptr)
{
}

std::uint64_t File::Size(Client&) const
{
    return size;
}

std::ofstream& File::Stream()
{
    std::lock_guard lock(writeMutex);
    if (digest) {
        digest->Lose();
    }
    return OpenLocked();
}

std::ofstream& File::OpenLocked()
{
    if (stream.is_open()) {
        return stream;
    }
    const auto parent = boost::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        boost::filesystem::create_directories(parent);
    }
    stream.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream.is_open()) {
        throw std::ios_base::failure("Could not create file: " + path);
    }
    return stream;
}

void File::Write(std::uint64_t offset, std::streambuf& data)
{
    const std::string bytes{std::istreambuf_iterator<char>(&data), std::istreambuf_iterator<char>()};
    Write(offset, std::span<const char>(bytes.data(), bytes.size()));
}

void File::Write(std::uint64_t offset, std::span<const char> data)
{
    std::lock_guard lock(writeMutex);
    auto& target = OpenLocked();
    CheckStreamLocked("write");
    errno = 0;
    target.seekp(static_cast<std::streamoff>(offset));
    target.write(data.data(), static_cast<std::streamsize>(data.size()));
    target.flush();
    CheckStreamLocked("write");
    if (digest) {
        digest->Written(path, offset, data);
    }
}

void File::Close()
{
    std::lock_guard lock(writeMutex);
    if (!stream.is_open()) {
        return;
    }
    errno = 0;
    stream.flush();
    CheckStreamLocked("write");
    stream.close();
    CheckStreamLocked("close");
}

std::optional<std::vector<std::uint8_t>> File::Digest()
{
    std::lock_guard lock(writeMutex);
    if (!digest || stream.is_open() || failure) {
        return std::nullopt;
    }
    return digest->Final(size);
}

void File::CheckStream(const char* step)
{
    std::lock_guard lock(writeMutex);
    CheckStreamLocked(step);
}

void File::CheckStreamLocked(const char* step)
{
    if (!failure && !stream.fail()) {
        return;
    }
    if (!failure) {
        // errno still holds the reason of the call that failed; a stream that
        // failed without a system call gets the generic I/O error.
        failure = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    }
    throw std::ios_base::failure(std::string(step) + " " + path, failure);
}

} // namespace network::common

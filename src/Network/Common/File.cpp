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
    if (stream) {
        return *stream;
    }
    if (!created) {
        const auto parent = boost::filesystem::path(path).parent_path();
        if (!parent.empty()) {
            boost::filesystem::create_directories(parent);
        }
    }
    // Reopened as it is: the parts already written stay.
    const auto mode = created ? std::ios::binary | std::ios::in | std::ios::out
                              : std::ios::binary | std::ios::out | std::ios::trunc;
    auto opened = std::make_unique<std::ofstream>(path, mode);
    if (!opened->is_open()) {
        throw std::ios_base::failure("Could not create file: " + path);
    }
    created = true;
    stream = std::move(opened);
    return *stream;
}

void File::Write(std::uint64_t offset, std::streambuf& data, AfterWrite after)
{
    const std::string bytes{std::istreambuf_iterator<char>(&data), std::istreambuf_iterator<char>()};
    Write(offset, std::span<const char>(bytes.data(), bytes.size()), after);
}

void File::Write(std::uint64_t offset, std::span<const char> data, AfterWrite after)
{
    std::lock_guard lock(writeMutex);
    CheckStreamLocked("write", stream.get());
    auto& target = OpenLocked();
    errno = 0;
    target.seekp(static_cast<std::streamoff>(offset));
    target.write(data.data(), static_cast<std::streamsize>(data.size()));
    target.flush();
    CheckStreamLocked("write", &target);
    if (digest) {
        digest->Written(path, offset, data);
        // The hashing state goes as soon as the last byte is in.
        if (digest->Hashed() == size) {
            digest->Final(size);
        }
    }
    if (after == AfterWrite::Close) {
        CloseLocked();
    }
}

void File::Close()
{
    std::lock_guard lock(writeMutex);
    CloseLocked();
}

bool File::IsOpen()
{
    std::lock_guard lock(writeMutex);
    return stream != nullptr;
}

void File::CloseLocked()
{
    if (!stream) {
        return;
    }
    // The stream goes however closing ends; a failure is remembered.
    const auto closing = std::move(stream);
    errno = 0;
    closing->flush();
    CheckStreamLocked("write", closing.get());
    closing->close();
    CheckStreamLocked("close", closing.get());
}

std::optional<std::vector<std::uint8_t>> File::Digest()
{
    std::lock_guard lock(writeMutex);
    if (!digest || stream || failure) {
        return std::nullopt;
    }
    return digest->Final(size);
}

void File::CheckStream(const char* step)
{
    std::lock_guard lock(writeMutex);
    CheckStreamLocked(step, stream.get());
}

void File::CheckStreamLocked(const char* step, const std::ofstream* target)
{
    if (!failure && (target == nullptr || !target->fail())) {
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

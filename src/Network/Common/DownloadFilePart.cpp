/*
 * Collects one byte range of a file in an in-memory string stream and writes that range at its
 * offset once the job completes. The constructor fixes how many bytes the range can take. Store
 * appends each chunk and counts it, and Room and TooMuch report what is left and the text for a
 * surplus. Complete hands the whole buffer to File::Write, which closes the target afterwards.
 */
#include "Network/Common/DownloadFilePart.hpp"

#include "Network/Protocol/IPacket.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace network::common {

namespace {

// A range asked for without a length could be the whole file.
constexpr std::uint64_t MaxReservation = 16u * 1024u * 1024u;

} // namespace

DownloadFilePart::DownloadFilePart(FilePtr file, std::uint64_t offset, std::uint64_t length)
    : DownloadFile(file, offset, length), offset(offset)
{
    const auto size = this->file->Size();
    const std::uint64_t toEnd = size > offset ? size - offset : 0;
    // With a listed size of 5 MiB, offset 4 MiB and length 2 MiB, toEnd and expected are both 1
    // MiB; length 0 also gives 1 MiB; an offset past the end gives 0.
    expected = length != 0 ? std::min(length, toEnd) : toEnd;
}

std::ostream& DownloadFilePart::Output()
{
    return buffer;
}

void DownloadFilePart::Store(std::span<const std::uint8_t> chunk)
{
    if (chunk.empty()) {
        return;
    }
    // After a lost connection, received is above zero, so the buffer and the bytes it already
    // holds are kept.
    if (received == 0) {
        // Room for the whole range up front: the chunks are copied in once.
        std::string storage;
        storage.reserve(std::min(expected, MaxReservation));
        buffer.str(std::move(storage));
    }
    buffer.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    received += chunk.size();
}

void DownloadFilePart::Complete()
{
    const auto data = buffer.view();
    file->Write(offset, std::span<const char>(data.data(), data.size()), File::AfterWrite::Close);
}

std::uint64_t DownloadFilePart::Received() const
{
    return received;
}

std::uint64_t DownloadFilePart::Room() const
{
    return expected - received;
}

std::string DownloadFilePart::TooMuch() const
{
    return "download " + file->Path() + " at offset " + std::to_string(offset) +
           ": the server sent more than the " + std::to_string(expected) + " bytes asked for";
}

} // namespace network::common

#include "Network/Common/DownloadFile.hpp"

#include "Network/Common/Client.hpp"
#include "Network/Common/PacketAssembler.hpp"
#include "Network/Common/Requests.hpp"
#include "aus/PacketKind.hpp"
#include "aus/UpdateError.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace network::common {

namespace {

// A server that ignores the length asked for still sends chunks of its own
// size; one that runs this far past what may still come is not taken in.
constexpr std::uint64_t OverSendAllowance = 4u * 1024u * 1024u;

// The longest length field a download reply may declare when `room` data
// bytes may still come: kind and flags, ok, the chunk's count, the data.
std::uint32_t MaxReplyLength(std::uint64_t room)
{
    constexpr std::uint64_t overhead = 2 + 1 + 4;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max() - overhead;
    return static_cast<std::uint32_t>(std::min(room, largest - OverSendAllowance) + OverSendAllowance +
                                      overhead);
}

} // namespace

DownloadFile::DownloadFile(FilePtr file, std::uint64_t offset, std::uint64_t length)
    : file(std::move(file)), request(MakeDownloadRequest(this->file->Index(), offset, length)),
      rangeStart(offset), rangeLength(length)
{
    const auto size = this->file->Size();
    limit = length != 0 ? length : (size > offset ? size - offset : 0);
}

std::ostream& DownloadFile::Output()
{
    return file->Stream();
}

void DownloadFile::Run(Client& client, const std::function<void(std::uint64_t)>& onChunk)
{
    Send(client);
    if (Receive(client, onChunk) == ConnectionState::OutOfStep) {
        throw std::runtime_error(TooMuch());
    }
}

bool DownloadFile::Send(Client& client)
{
    if (Received() == 0) {
        client.Send(request);
    } else if (HasAllListedBytes()) {
        // Asking for nothing would be refused as past the end.
        awaitingReply = false;
        return false;
    } else {
        client.Send(RestRequest());
    }
    awaitingReply = true;
    return true;
}

ConnectionState DownloadFile::Receive(Client& client, const std::function<void(std::uint64_t)>& onChunk)
{
    if (!awaitingReply) {
        Complete();
        return ConnectionState::InStep;
    }
    for (;;) {
        protocol::IPacketPtr reply;
        try {
            reply = client.Receive(MaxReplyLength(Room()));
        } catch (const PacketTooLong&) {
            throw std::runtime_error(TooMuch());
        }
        if (reply->Kind() != static_cast<std::uint8_t>(aus::PacketKind::Download) || !reply->IsReply()) {
            BOOST_THROW_EXCEPTION(std::logic_error("Unexpected packet"));
        }
        bool ok = false;
        *reply >> ok;
        if (!ok) {
            aus::error_code code{};
            *reply >> code;
            BOOST_THROW_EXCEPTION(aus::UpdateError() << aus::TagErrorCode(code));
        }
        const auto chunk = reply->ReadChunk();
        const std::uint64_t taken = std::min<std::uint64_t>(chunk.size(), Room());
        Store(chunk.first(static_cast<std::size_t>(taken)));
        onChunk(taken);
        if (chunk.empty()) {
            Complete();
            return ConnectionState::InStep;
        }
        if (taken < chunk.size()) {
            // Every byte asked for is in; what follows is dropped with the connection.
            Complete();
            return ConnectionState::OutOfStep;
        }
    }
}

std::string DownloadFile::Describe() const
{
    if (rangeStart == 0 && rangeLength == 0) {
        return file->Path();
    }
    return file->Path() + " at offset " + std::to_string(rangeStart);
}

std::uint64_t DownloadFile::Received() const
{
    return received;
}

protocol::OPacket DownloadFile::RestRequest() const
{
    const std::uint64_t done = Received();
    return MakeDownloadRequest(file->Index(), rangeStart + done, rangeLength == 0 ? 0 : rangeLength - done);
}

bool DownloadFile::HasAllListedBytes() const
{
    const std::uint64_t done = Received();
    return done > 0 && ((rangeLength != 0 && done >= rangeLength) || rangeStart + done >= file->Size());
}

std::uint64_t DownloadFile::Room() const
{
    return limit - received;
}

std::string DownloadFile::TooMuch() const
{
    return "download " + file->Path() + ": the server sent more than the " + std::to_string(limit) +
           " bytes listed";
}

void DownloadFile::Store(std::span<const std::uint8_t> data)
{
    // The chunks follow each other from the start of the target; an empty first one still creates it.
    file->Write(received, std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()));
    received += data.size();
}

void DownloadFile::Complete()
{
    file->Close();
}

} // namespace network::common

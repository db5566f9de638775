/*
 * Decodes one request packet into the Request variant, choosing by packet kind and reading the
 * body fields in order through IPacket's stream operators. Each failure becomes MalformedRequest:
 * a set reply flag, an unknown kind, a wrong marker byte, a wrong digest size, or a body too
 * short, which IPacket reports as IO_Error. CheckRequestLength bounds a declared length separately
 * and needs no packet.
 */
#include "Request.hpp"

#include "Network/Protocol/IPacket.hpp"
#include "aus/PacketKind.hpp"

#include <string>

namespace aus::server {

namespace {

// The fixed first body byte of both requests that the launcher always sends as 1.
constexpr std::uint8_t ByIndex = 1;
// A SHA-256.
constexpr std::size_t DigestSize = 32;

// Consumes one body byte. If the body has ended, the IO_Error raised here is turned into
// MalformedRequest by ParseRequest.
void ExpectByIndex(network::protocol::IPacket& packet, const char* what)
{
    std::uint8_t marker = 0;
    packet >> marker;
    if (marker != ByIndex) {
        throw MalformedRequest(std::string(what) + " with first body byte " + std::to_string(marker));
    }
}

} // namespace

void CheckRequestLength(std::uint32_t length)
{
    // Lengths 0 and 1, and any length above MaxRequestLength (64), are refused. Lengths 2 through
    // 64 pass.
    if (length < 2 || length > MaxRequestLength) {
        throw MalformedRequest("declared length " + std::to_string(length));
    }
}

Request ParseRequest(std::span<const std::uint8_t> bytes)
{
    try {
        network::protocol::IPacket packet(bytes.data(), bytes.data() + bytes.size());
        // A request must not carry the reply flag.
        if (packet.IsReply()) {
            throw MalformedRequest("reply flag set on kind " + std::to_string(packet.Kind()));
        }
        // A kind that matches no case falls out of the switch to the unknown-kind throw below.
        switch (static_cast<aus::PacketKind>(packet.Kind())) {
        case aus::PacketKind::Hello: {
            HelloRequest hello;
            packet >> hello.version;
            return hello;
        }
        case aus::PacketKind::FileList:
            ExpectByIndex(packet, "file-list request");
            return FileListRequest{};
        case aus::PacketKind::Download: {
            ExpectByIndex(packet, "download request");
            DownloadRequest download;
            packet >> download.index >> download.offset >> download.length;
            return download;
        }
        case aus::PacketKind::BlockDigests: {
            ExpectByIndex(packet, "block-digest request");
            BlockDigestsRequest digests;
            packet >> digests.index >> digests.digest >> digests.firstBlock >> digests.blockCount;
            // Only a 32-byte digest is accepted. Any other size read from the body is refused even
            // when the rest of the body parsed.
            if (digests.digest.size() != DigestSize) {
                throw MalformedRequest("block-digest request with a digest of " +
                                       std::to_string(digests.digest.size()) + " bytes");
            }
            return digests;
        }
        }
        throw MalformedRequest("unknown kind " + std::to_string(packet.Kind()));
    } catch (const network::protocol::IO_Error&) {
        // Names byte 5 of the raw packet when there are more than five bytes, and 0 otherwise.
        throw MalformedRequest("short body of kind " + std::to_string(bytes.size() > 5 ? bytes[5] : 0));
    }
}

} // namespace aus::server

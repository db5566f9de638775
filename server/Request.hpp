#pragma once

#include "Network/Protocol/BlockDigests.hpp"
#include "aus/Version.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <variant>

namespace aus::server {

// Requests are tiny; a declared length above this is an attack or garbage.
inline constexpr std::uint32_t MaxRequestLength = 64;

struct HelloRequest
{
    aus::Version version;
};

struct FileListRequest
{
};

struct DownloadRequest
{
    std::uint16_t index = 0;
    std::uint64_t offset = 0;
    // 0: to the end of the file.
    std::uint64_t length = 0;
};

// The digests of blocks of a file, for a launcher that the server offered them to.
using BlockDigestsRequest = network::protocol::BlockDigestRequest;

using Request = std::variant<HelloRequest, FileListRequest, DownloadRequest, BlockDigestsRequest>;

// A request the server will not serve; the connection that sent it is closed.
struct MalformedRequest : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Checks the length field of a request header (bytes after the field itself).
void CheckRequestLength(std::uint32_t length);

// Decodes one complete request packet, header included. Knows no socket.
Request ParseRequest(std::span<const std::uint8_t> packet);

} // namespace aus::server

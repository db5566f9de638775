#pragma once

#include "aus/ErrorCode.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace network::protocol {

class IPacket;
class OPacket;

// The digests of one block of a file: a weak checksum that can be rolled one
// byte at a time and the first bytes of the block's SHA-256.
inline constexpr std::size_t StrongDigestSize = 12;
inline constexpr std::size_t BlockDigestSize = 4 + StrongDigestSize;

struct BlockDigest
{
    std::uint32_t weak = 0;
    std::array<std::uint8_t, StrongDigestSize> strong{};

    bool operator==(const BlockDigest&) const = default;
};

// What the server's offer record says: the size of its blocks and the most
// digests one reply carries.
struct BlockDigestOffer
{
    std::uint32_t blockSize = 0;
    std::uint32_t maxBlocksPerReply = 0;
};

// Sizes a reader accepts in an offer; anything else is no offer.
inline constexpr std::uint32_t MinBlockSize = 512;
inline constexpr std::uint32_t MaxBlockSize = 1u << 20;
inline constexpr std::uint32_t MaxBlocksPerReply = 65536;

std::vector<std::uint8_t> EncodeBlockDigestOffer(const BlockDigestOffer& offer);
// The record's bytes; nothing when they are not an offer this build can use
// (a block size or reply size out of range). Trailing bytes are for later
// builds and ignored; a record shorter than the two fields is no offer.
std::optional<BlockDigestOffer> DecodeBlockDigestOffer(std::span<const std::uint8_t> record);

// The block-digest request, after the header: the byte 1, the file's index,
// the SHA-256 the list gave it, the first block and how many.
struct BlockDigestRequest
{
    std::uint16_t index = 0;
    std::vector<std::uint8_t> digest;
    std::uint64_t firstBlock = 0;
    std::uint32_t blockCount = 0;
};

OPacket& operator<<(OPacket& packet, const BlockDigestRequest& request);

// The reply's body when it carries digests.
struct BlockDigestReply
{
    std::uint32_t blockSize = 0;
    std::uint64_t firstBlock = 0;
    std::vector<BlockDigest> digests;
};

OPacket& operator<<(OPacket& packet, const BlockDigestReply& reply);

// Reads the body of a block-digest reply: the server's refusal, or the
// digests. A count above `maxCount` or beyond the bytes that remain throws
// IO_Error before anything is allocated for it.
std::variant<aus::error_code, BlockDigestReply> ReadBlockDigestReply(IPacket& packet, std::uint32_t maxCount);

} // namespace network::protocol

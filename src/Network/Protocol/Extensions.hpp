#pragma once

#include "Network/Protocol/Packet.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace network::protocol {

class IPacket;
class OPacket;

// What our server adds for our launcher after the last entry of a file-list
// reply (see Packet.hpp). A reader that stops after the entries never sees it.
enum class ExtensionType : std::uint16_t
{
    // A signed release statement (release/ReleaseStatement.hpp), whole.
    ReleaseStatement = 1,
    // The server answers block-digest requests (BlockDigests.hpp).
    BlockDigestOffer = 2,
    // The server answers download requests sent ahead of the replies to
    // earlier ones, in order.
    RequestsAhead = 3,
};

struct ExtensionRecord
{
    std::uint16_t type = 0;
    std::vector<std::uint8_t> bytes;
};

class ExtensionBlock
{
public:
    void Add(ExtensionType type, std::vector<std::uint8_t> bytes);
    // The first record of the type; null when there is none. Records of types
    // this build does not know stay in Records() and are otherwise ignored.
    const std::vector<std::uint8_t>* Find(ExtensionType type) const;
    const std::vector<ExtensionRecord>& Records() const { return records; }
    bool Empty() const { return records.empty(); }

private:
    std::vector<ExtensionRecord> records;
};

inline constexpr std::array<std::uint8_t, 4> ExtensionMagic{'A', 'U', 'S', 'X'};

// The block as it follows the entries: nothing for an empty block, else the
// magic and every record.
std::vector<std::uint8_t> EncodeExtensions(const ExtensionBlock& block);
// The bytes after the last entry. No bytes, or bytes that do not start with
// the magic: an empty block. A record that runs past the end: IO_Error.
ExtensionBlock DecodeExtensions(std::span<const std::uint8_t> rest);

// The requests-ahead record: how many requests a connection may carry at once.
std::vector<std::uint8_t> EncodeRequestsAhead(std::uint16_t requests);
// Nothing when the record is shorter than its count or offers fewer than 2;
// bytes after the count are for later versions and ignored.
std::optional<std::uint16_t> DecodeRequestsAhead(std::span<const std::uint8_t> record);

// Appends the block to a reply under construction.
OPacket& operator<<(OPacket& packet, const ExtensionBlock& block);
// Reads the rest of the packet as a block.
ExtensionBlock ReadExtensions(IPacket& packet);

} // namespace network::protocol

#pragma once

#include <cstdint>

namespace aus {

// The kind byte of a packet header.
enum class PacketKind : std::uint8_t
{
    Hello = 0,     // launcher -> server once per connection; no reply
    FileList = 10, // one reply of the same kind
    Download = 11, // a series of replies of the same kind
    // Only to a server that offered it in the file-list reply's extension
    // block; one reply of the same kind.
    BlockDigests = 12,
};

} // namespace aus

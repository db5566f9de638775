#pragma once

// The wire format shared by the launcher and the update server.
//
// A packet is a 6-byte header and a body:
//
//   offset  width        field
//   0       4            length: bytes after this field (total size - 4), uint32
//   4       1            flags: bit 0 set in replies, clear in requests; bits 1-7 are
//                        written as 0 and ignored on reading
//   5       1            kind (aus::PacketKind)
//   6       length - 2   body: values back to back, no padding
//
// Every multi-byte integer is little-endian; LittleEndian.hpp holds the codec
// and the header and count writers that every reader and writer uses. Body values:
//   bool, char, uint8, aus::error_code   1 byte (on reading any non-zero byte is true)
//   uint16 / uint32 / uint64             2 / 4 / 8 bytes
//   string, byte sequence, data chunk    uint32 count n, then n raw bytes (no terminator,
//                                        no character-set conversion)
//   aus::Version                         uint32 major, minor, revision
//
// The smallest packet is 6 bytes (length 2). Readers check every declared count
// against the bytes that remain before they allocate, so a hostile count costs
// nothing; the receiving side (PacketAssembler) also caps the declared length.
//
// Extension block. Our server may append one block after the last entry of a
// file-list reply (kind 10). A reader that stops after the entries, as every
// older launcher does, ignores it, so the block never changes what an older
// peer sees. Layout (Extensions.hpp):
//
//   4         magic "AUSX" (41 55 53 58); trailing bytes without it are no block
//   then, up to the end of the packet, records:
//   2         type, uint16 (ExtensionType)
//   4         length n, uint32
//   n         the record's bytes
//
// A reader skips records of a type it does not know and takes the first record
// of a type it knows. A record whose length runs past the end of the packet
// makes the block malformed (IO_Error). Record types:
//
//   1  release statement

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace network::protocol {

using Buffer = std::vector<std::uint8_t>;
using SharedBuffer = std::shared_ptr<Buffer>;

inline constexpr std::size_t HeaderSize = 6;
inline constexpr std::size_t LengthFieldSize = 4;
inline constexpr std::size_t FlagsOffset = 4;
inline constexpr std::size_t KindOffset = 5;
inline constexpr std::uint8_t ReplyFlag = 0x01;
// The uint32 count in front of a string, byte sequence or data chunk.
inline constexpr std::size_t CountSize = 4;

} // namespace network::protocol

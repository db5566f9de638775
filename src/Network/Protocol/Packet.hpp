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
//   1  release statement: the signed statement of the release served, below
//
// Release statement (release/ReleaseStatement.hpp). Made and signed by the
// operator away from the server (aus-release), kept in the deployment's root as
// "Release.sig" and by the launcher as "Release.db" once installed; neither
// file is ever listed. Little-endian like the packets:
//
//   4    magic "AUSR" (41 55 53 52)
//   2    format version, uint16: 1
//   8    release number, uint64; each release signs a larger one
//   8    signed at, uint64 seconds since 1970-01-01 UTC
//   8    valid until, uint64 seconds since 1970-01-01 UTC
//   32   the Ed25519 public key that signed it
//   4    file count n, uint32
//   then n files, ascending by the bytes of their names, no name twice:
//     4+k  name: uint32 k, k bytes (as in the file list)
//     8    size, uint64
//     32   SHA-256 of the contents
//     1    required: 0 or 1
//   64   Ed25519 signature of every byte before it
//
// One statement has one encoding: a reader refuses another magic or format
// version, a required byte other than 0 or 1, names out of order or twice, and
// bytes after the signature. The files are the whole list as the launcher
// installs it; the server's order and indices are not part of it.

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

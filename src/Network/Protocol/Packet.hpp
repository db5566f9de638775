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
//   2  block-digest offer: the server answers block-digest requests, below
//   3  requests ahead: the server answers download and block-digest requests
//      sent before the replies to earlier ones have ended, in order:
//        2  most requests a connection may carry at once, uint16, at least 2
//           (this server: 16); a smaller value or a shorter record is no offer
//        bytes after it are for later versions and ignored
//      Without it a launcher sends each request only after the reply to the
//      one before has ended.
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
//
// Block digests (BlockDigests.hpp). A file is cut into blocks of the offered
// size from its start, the last one short when the size is not a multiple of
// it; each block has a weak checksum (rsync's: a = sum of the bytes, b = sum
// of (n - i) * byte i for a block of n bytes, both mod 65536, weak = a | b << 16)
// and a strong one (the first 12 bytes of the block's SHA-256). A launcher
// finds blocks it holds at any offset of an older copy with the rolling weak
// checksum and asks for the rest with ordinary ranged download requests; the
// whole file's SHA-256 from the list still decides what is installed.
//
// Offer record (type 2), sent only by a server that answers kind 12:
//   4    block size, uint32, 512 to 1048576 (this server: 4096)
//   4    most digests per reply, uint32, 1 to 65536 (this server: 1024)
//   bytes after these are for later versions and ignored; a record with
//   values outside these ranges, or shorter than 8 bytes, is no offer.
//
// Block-digest request (kind 12), sent only to a server that offered it;
// body 53 bytes:
//   1    1: the file is named by its index
//   2    index, uint16, from the file list
//   4+32 the file's SHA-256 from the file list, as a byte sequence of 32 bytes
//   8    first block, uint64
//   4    block count, uint32; 0 asks for as many as one reply holds
//
// Block-digest reply (kind 12), one per request:
//   1    ok, bool
//   when ok:
//     4    block size, uint32
//     8    first block, uint64, as asked
//     4    count n, uint32: the blocks asked for, at most the offered number
//          per reply, cut at the file's last block
//     n*16 per block: weak checksum uint32, then 12 bytes of strong checksum
//   when not ok:
//     1    aus::error_code: 1 unknown index, 4 the file is not the one with
//          that digest (a newer release, or changed on disk), 3 unreadable,
//          2 the first block lies past the end (any block but 0 of an empty file)
// A reader checks n against what it asked for and against the bytes that
// remain before it allocates. A server that offers nothing closes the
// connection on kind 12, as on any unknown kind.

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

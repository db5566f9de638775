#pragma once

// Packets written byte by byte, every little-endian value spelled out here and
// not through the project's own packet code: what a test expects on the wire,
// or sends onto it, then shares no fault with the code under test. Portable.
//
// A packet is a uint32 length (the bytes after it), a flags byte (1 in
// replies), a kind byte and the body. Strings, byte sequences and data chunks
// are a uint32 count and that many bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t RequestFlags = 0x00;
inline constexpr std::uint8_t ReplyFlags = 0x01;

inline constexpr std::uint8_t HelloKind = 0;
inline constexpr std::uint8_t FileListKind = 10;
inline constexpr std::uint8_t DownloadKind = 11;
inline constexpr std::uint8_t BlockDigestsKind = 12;

inline constexpr std::uint16_t ReleaseStatementRecord = 1;
inline constexpr std::uint16_t BlockDigestOfferRecord = 2;
inline constexpr std::uint16_t RequestsAheadRecord = 3;

// Values appended lowest-order byte first.
void WriteUint16(Bytes& bytes, std::uint16_t value);
void WriteUint32(Bytes& bytes, std::uint32_t value);
void WriteUint64(Bytes& bytes, std::uint64_t value);
// A uint32 count and the bytes: a string, a byte sequence or a data chunk.
void WriteCounted(Bytes& bytes, std::string_view value);
void WriteCounted(Bytes& bytes, const Bytes& value);

// The little-endian value of `width` bytes at `at`; throws std::out_of_range past the end.
std::uint64_t ReadLittleEndian(const Bytes& bytes, std::size_t at, std::size_t width);

// Several byte strings back to back.
Bytes Joined(const std::vector<Bytes>& parts);

// The four bytes of a length field.
Bytes LengthField(std::uint32_t length);
// A whole packet: length field, flags, kind, body.
Bytes PacketBytes(std::uint8_t flags, std::uint8_t kind, const Bytes& body);
// A packet whose length field says `length` (not less than 2), its body
// `length - 2` bytes of `fill`.
Bytes FilledPacket(std::uint32_t length, std::uint8_t flags, std::uint8_t kind, std::uint8_t fill);

// Requests as the launcher sends them. The hello carries version 2.1.1609211800.
Bytes HelloPacket();
Bytes FileListRequestPacket();
// Length 0 asks for everything from the offset on.
Bytes DownloadRequestPacket(std::uint16_t index, std::uint64_t offset, std::uint64_t length);
// The body alone, with the naming byte as given (1 names the file by its index).
Bytes DownloadRequestBody(std::uint8_t naming, std::uint16_t index, std::uint64_t offset,
                          std::uint64_t length);
Bytes BlockDigestsRequestPacket(std::uint16_t index, const Bytes& digest, std::uint64_t firstBlock,
                                std::uint32_t count);
Bytes BlockDigestsRequestBody(std::uint8_t naming, std::uint16_t index, const Bytes& digest,
                              std::uint64_t firstBlock, std::uint32_t count);

// One entry of a file-list reply.
struct ListedFile
{
    std::uint16_t index = 0;
    std::string name;
    std::uint64_t size = 0;
    Bytes digest;
    bool required = true;
};

// One record of the extension block after a file list's entries.
struct ExtensionRecord
{
    std::uint16_t type = 0;
    Bytes bytes;
};

// The magic "AUSX" and the records, each a uint16 type, a uint32 length and its bytes.
Bytes ExtensionBlockBytes(const std::vector<ExtensionRecord>& records);
// The block-digest offer's bytes: block size, most digests per reply.
Bytes BlockDigestOfferBytes(std::uint32_t blockSize, std::uint32_t mostPerReply);
// The requests-ahead record's bytes: most requests a connection carries at once.
Bytes RequestsAheadBytes(std::uint16_t requests);

// Replies as a server sends them; `flags` and `kind` may be set wrongly on purpose.
// The count, the entries and then `trailing` (an extension block, or anything).
Bytes FileListBody(const std::vector<ListedFile>& files, const Bytes& trailing = {});
Bytes FileListReply(const std::vector<ListedFile>& files, const Bytes& trailing = {},
                    std::uint8_t flags = ReplyFlags);
// One data reply of a download: ok true and the chunk; the empty chunk ends the series.
Bytes DataReply(const Bytes& data, std::uint8_t flags = ReplyFlags, std::uint8_t kind = DownloadKind);
// The 11 bytes before a data reply's chunk of `chunkSize` bytes: header, ok, count.
Bytes DataReplyPrefix(std::uint32_t chunkSize);
// A refusal: ok false and the error code.
Bytes RefusalReply(std::uint8_t code, std::uint8_t flags = ReplyFlags, std::uint8_t kind = DownloadKind);

// One block's digests: the weak checksum and 12 bytes of the strong one.
struct WireBlockDigest
{
    std::uint32_t weak = 0;
    std::array<std::uint8_t, 12> strong{};
};

// A block-digest reply that answers: ok, block size, first block, count, digests.
Bytes BlockDigestsReply(std::uint32_t blockSize, std::uint64_t firstBlock,
                        const std::vector<WireBlockDigest>& digests);

} // namespace testsupport

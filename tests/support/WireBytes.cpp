/*
 * Builds and reads the byte layouts the tests put on the wire. All integers are little-endian,
 * strings and byte runs carry a 32-bit count in front, and a packet is a 32-bit length followed by
 * flags, kind and body. The length counts flags, kind and body but not itself. Request and reply
 * builders assemble a body from the Write helpers and let PacketBytes add the header.
 * DataReplyPrefix yields only the header, ok byte and count of a download reply and leaves the
 * chunk bytes to the caller. ReadLittleEndian is the one reader, and ScriptedConnection uses it to
 * split packets.
 */
#include "support/WireBytes.hpp"

#include <stdexcept>

namespace testsupport {

namespace {

template <typename T>
void WriteLittleEndian(Bytes& bytes, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Shifting by 8*i and truncating to a byte takes byte i, lowest first: 0x0102 is written
        // as 02 01.
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void WriteRaw(Bytes& bytes, const Bytes& raw)
{
    bytes.insert(bytes.end(), raw.begin(), raw.end());
}

} // namespace

void WriteUint16(Bytes& bytes, std::uint16_t value)
{
    WriteLittleEndian(bytes, value);
}

void WriteUint32(Bytes& bytes, std::uint32_t value)
{
    WriteLittleEndian(bytes, value);
}

void WriteUint64(Bytes& bytes, std::uint64_t value)
{
    WriteLittleEndian(bytes, value);
}

void WriteCounted(Bytes& bytes, std::string_view value)
{
    WriteUint32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
}

void WriteCounted(Bytes& bytes, const Bytes& value)
{
    WriteUint32(bytes, static_cast<std::uint32_t>(value.size()));
    WriteRaw(bytes, value);
}

std::uint64_t ReadLittleEndian(const Bytes& bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // bytes.at throws std::out_of_range when fewer than width bytes remain. For example,
        // {0x10, 0, 0, 0} at 0 with width 4 reads 16.
        value |= static_cast<std::uint64_t>(bytes.at(at + i)) << (8 * i);
    }
    return value;
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const auto& part : parts) {
        WriteRaw(all, part);
    }
    return all;
}

Bytes LengthField(std::uint32_t length)
{
    Bytes bytes;
    WriteUint32(bytes, length);
    return bytes;
}

Bytes PacketBytes(std::uint8_t flags, std::uint8_t kind, const Bytes& body)
{
    // The length adds the two bytes for flags and kind: a 3-byte body gives a length of 5 and 9
    // bytes in all.
    Bytes packet = LengthField(static_cast<std::uint32_t>(body.size() + 2));
    packet.push_back(flags);
    packet.push_back(kind);
    WriteRaw(packet, body);
    return packet;
}

Bytes FilledPacket(std::uint32_t length, std::uint8_t flags, std::uint8_t kind, std::uint8_t fill)
{
    Bytes packet = LengthField(length);
    packet.push_back(flags);
    packet.push_back(kind);
    // Pads with fill up to 4 + length bytes. For example, length 6 gives 10 bytes: the length
    // field, flags, kind and four fill bytes. A length of 0 or 1 cuts flags or kind back off.
    packet.resize(static_cast<std::size_t>(length) + 4, fill);
    return packet;
}

Bytes HelloPacket()
{
    Bytes body;
    // The body is three fixed 32-bit fields, so the packet is 4 + 2 + 12 = 18 bytes.
    WriteUint32(body, 2);
    WriteUint32(body, 1);
    WriteUint32(body, 1609211800);
    return PacketBytes(RequestFlags, HelloKind, body);
}

Bytes FileListRequestPacket()
{
    return PacketBytes(RequestFlags, FileListKind, {1});
}

Bytes DownloadRequestBody(std::uint8_t naming, std::uint16_t index, std::uint64_t offset,
                          std::uint64_t length)
{
    // The body is naming, then index, offset and length, 19 bytes in all. The packet builder
    // always passes 1 as naming.
    Bytes body{naming};
    WriteUint16(body, index);
    WriteUint64(body, offset);
    WriteUint64(body, length);
    return body;
}

Bytes DownloadRequestPacket(std::uint16_t index, std::uint64_t offset, std::uint64_t length)
{
    return PacketBytes(RequestFlags, DownloadKind, DownloadRequestBody(1, index, offset, length));
}

Bytes BlockDigestsRequestBody(std::uint8_t naming, std::uint16_t index, const Bytes& digest,
                              std::uint64_t firstBlock, std::uint32_t count)
{
    Bytes body{naming};
    WriteUint16(body, index);
    // Unlike the strong digests in BlockDigestsReply, this digest carries its 32-bit count.
    WriteCounted(body, digest);
    WriteUint64(body, firstBlock);
    WriteUint32(body, count);
    return body;
}

Bytes BlockDigestsRequestPacket(std::uint16_t index, const Bytes& digest, std::uint64_t firstBlock,
                                std::uint32_t count)
{
    return PacketBytes(RequestFlags, BlockDigestsKind,
                       BlockDigestsRequestBody(1, index, digest, firstBlock, count));
}

Bytes ExtensionBlockBytes(const std::vector<ExtensionRecord>& records)
{
    // Starts with the four ASCII bytes AUSX, then writes each record as a 16-bit type and its
    // counted bytes. An empty list gives only the four bytes.
    Bytes block{'A', 'U', 'S', 'X'};
    for (const auto& record : records) {
        WriteUint16(block, record.type);
        WriteCounted(block, record.bytes);
    }
    return block;
}

Bytes BlockDigestOfferBytes(std::uint32_t blockSize, std::uint32_t mostPerReply)
{
    Bytes bytes;
    WriteUint32(bytes, blockSize);
    WriteUint32(bytes, mostPerReply);
    return bytes;
}

Bytes RequestsAheadBytes(std::uint16_t requests)
{
    Bytes bytes;
    WriteUint16(bytes, requests);
    return bytes;
}

Bytes FileListBody(const std::vector<ListedFile>& files, const Bytes& trailing)
{
    Bytes body;
    // Each entry is index, counted name, 64-bit size, counted digest and a required byte of 0 or
    // 1. The trailing bytes follow the entries as they are, with no count.
    WriteUint32(body, static_cast<std::uint32_t>(files.size()));
    for (const auto& file : files) {
        WriteUint16(body, file.index);
        WriteCounted(body, file.name);
        WriteUint64(body, file.size);
        WriteCounted(body, file.digest);
        body.push_back(file.required ? 1 : 0);
    }
    WriteRaw(body, trailing);
    return body;
}

Bytes FileListReply(const std::vector<ListedFile>& files, const Bytes& trailing, std::uint8_t flags)
{
    return PacketBytes(flags, FileListKind, FileListBody(files, trailing));
}

Bytes DataReply(const Bytes& data, std::uint8_t flags, std::uint8_t kind)
{
    // The leading 1 is the ok byte, as in DataReplyPrefix, followed by the counted data.
    Bytes body{1};
    WriteCounted(body, data);
    return PacketBytes(flags, kind, body);
}

Bytes DataReplyPrefix(std::uint32_t chunkSize)
{
    // Flags, kind, ok and the count come after the length field.
    Bytes prefix = LengthField(2 + 1 + 4 + chunkSize);
    prefix.push_back(ReplyFlags);
    prefix.push_back(DownloadKind);
    prefix.push_back(1);
    // The count promises chunkSize bytes that are not part of the prefix. For example, chunkSize
    // 100 gives an 11-byte prefix whose length field reads 107.
    WriteUint32(prefix, chunkSize);
    return prefix;
}

Bytes RefusalReply(std::uint8_t code, std::uint8_t flags, std::uint8_t kind)
{
    // A refusal body is ok byte 0 followed by the code.
    return PacketBytes(flags, kind, {0, code});
}

Bytes BlockDigestsReply(std::uint32_t blockSize, std::uint64_t firstBlock,
                        const std::vector<WireBlockDigest>& digests)
{
    Bytes body{1};
    WriteUint32(body, blockSize);
    WriteUint64(body, firstBlock);
    WriteUint32(body, static_cast<std::uint32_t>(digests.size()));
    for (const auto& digest : digests) {
        WriteUint32(body, digest.weak);
        // The strong digest bytes go in without a count, so the reader must already know their
        // width.
        body.insert(body.end(), digest.strong.begin(), digest.strong.end());
    }
    return PacketBytes(ReplyFlags, BlockDigestsKind, body);
}

} // namespace testsupport

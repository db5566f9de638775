/*
 * Serialises the extension block that may follow a file-list reply's entries: the four magic
 * bytes, then records of a little-endian 16-bit type, a 32-bit length and that many bytes. An
 * empty block encodes to no bytes at all; decoding treats absent magic as an empty block but
 * throws IO_Error on a truncated record. The requests-ahead record is a single little-endian
 * 16-bit count.
 */
#include "Network/Protocol/Extensions.hpp"

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/LittleEndian.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace network::protocol {

namespace {

constexpr std::size_t RecordHeaderSize = 2 + 4;

template <typename T>
void AppendLittleEndian(std::vector<std::uint8_t>& out, T value)
{
    // Grows the vector first so the value is stored in place in its last sizeof(T) bytes.
    out.resize(out.size() + sizeof(T));
    StoreLittleEndian(std::span(out).last(sizeof(T)), value);
}

[[noreturn]] void ThrowShort(std::size_t expected, std::size_t available)
{
    BOOST_THROW_EXCEPTION(IO_Error() << TagBufferBytesExpected(static_cast<unsigned int>(expected))
                                     << TagBufferBytesAvailable(static_cast<unsigned int>(available)));
}

} // namespace

void ExtensionBlock::Add(ExtensionType type, std::vector<std::uint8_t> bytes)
{
    // Records keep insertion order and duplicates are kept; Find returns the earliest of a type.
    records.push_back(ExtensionRecord{static_cast<std::uint16_t>(type), std::move(bytes)});
}

const std::vector<std::uint8_t>* ExtensionBlock::Find(ExtensionType type) const
{
    const auto found = std::find_if(records.begin(), records.end(), [type](const ExtensionRecord& record) {
        return record.type == static_cast<std::uint16_t>(type);
    });
    return found == records.end() ? nullptr : &found->bytes;
}

std::vector<std::uint8_t> EncodeExtensions(const ExtensionBlock& block)
{
    std::vector<std::uint8_t> out;
    if (block.Empty()) {
        return out;
    }
    out.assign(ExtensionMagic.begin(), ExtensionMagic.end());
    for (const ExtensionRecord& record : block.Records()) {
        // A longer record would be written with a truncated length, throwing every later record
        // off its boundary.
        if (record.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("extension record: more bytes than its 32-bit length");
        }
        AppendLittleEndian(out, record.type);
        AppendLittleEndian(out, static_cast<std::uint32_t>(record.bytes.size()));
        out.insert(out.end(), record.bytes.begin(), record.bytes.end());
    }
    return out;
}

ExtensionBlock DecodeExtensions(std::span<const std::uint8_t> rest)
{
    ExtensionBlock block;
    if (rest.size() < ExtensionMagic.size() ||
        !std::equal(ExtensionMagic.begin(), ExtensionMagic.end(), rest.begin())) {
        return block;
    }
    rest = rest.subspan(ExtensionMagic.size());
    // Example: 02 00 08 00 00 00 then 8 bytes decode as one record of type 2, length 8; a length
    // of 9 with 8 bytes left throws with expected 9, available 8.
    while (!rest.empty()) {
        if (rest.size() < RecordHeaderSize) {
            ThrowShort(RecordHeaderSize, rest.size());
        }
        const auto type = LoadLittleEndian<std::uint16_t>(rest);
        const auto length = LoadLittleEndian<std::uint32_t>(rest.subspan(2));
        rest = rest.subspan(RecordHeaderSize);
        if (rest.size() < length) {
            ThrowShort(length, rest.size());
        }
        // The type is cast unchecked, so unknown numbers are stored as they are.
        block.Add(static_cast<ExtensionType>(type),
                  std::vector<std::uint8_t>(rest.begin(), rest.begin() + length));
        rest = rest.subspan(length);
    }
    return block;
}

std::vector<std::uint8_t> EncodeRequestsAhead(std::uint16_t requests)
{
    std::vector<std::uint8_t> out;
    AppendLittleEndian(out, requests);
    return out;
}

std::optional<std::uint16_t> DecodeRequestsAhead(std::span<const std::uint8_t> record)
{
    if (record.size() < sizeof(std::uint16_t)) {
        return std::nullopt;
    }
    const auto requests = LoadLittleEndian<std::uint16_t>(record);
    if (requests < 2) {
        return std::nullopt;
    }
    return requests;
}

OPacket& operator<<(OPacket& packet, const ExtensionBlock& block)
{
    // The block is uncounted, so it must be the last thing appended; ReadExtensions takes the
    // whole rest of the packet.
    return packet.AppendUncounted(EncodeExtensions(block));
}

ExtensionBlock ReadExtensions(IPacket& packet)
{
    return DecodeExtensions(packet.ReadRest());
}

} // namespace network::protocol

/*
 * Converts file-list records to and from the Update.db byte layout. The layout is a 32-bit record
 * count, then per record the index, a counted name, size, write time, a counted digest and a
 * one-byte required flag. All integers are little-endian, and every byte is XORed with CacheMask.
 * Decoder moves its cursor to the end on any short read, so later reads fail too. Decoding keeps
 * the records read before a truncation and marks the result complete only when all counted records
 * were read.
 */
#include "update/CacheCodec.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "update/CacheFormat.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

using network::protocol::LoadLittleEndian;
using network::protocol::StoreLittleEndian;

namespace filelist {

namespace {

// Appends plain values; the whole file is masked once at the end.
class Encoder
{
public:
    explicit Encoder(std::vector<std::uint8_t>& bytes) : bytes(bytes) {}

    template <typename T>
    void Integer(T value)
    {
        bytes.resize(bytes.size() + sizeof(T));
        StoreLittleEndian(std::span(bytes).last(sizeof(T)), value);
    }

    void Counted(const void* data, std::size_t size)
    {
        // Checked before the count is written, so nothing of an oversized value is appended.
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("Update.db: value longer than its 32-bit count");
        }
        Integer(static_cast<std::uint32_t>(size));
        const auto* first = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), first, first + size);
    }

private:
    std::vector<std::uint8_t>& bytes;
};

// Reads plain values; every read reports a short file by returning false.
class Decoder
{
public:
    explicit Decoder(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

    template <typename T>
    bool Integer(T& value)
    {
        // cursor never exceeds the size, so this subtraction cannot wrap.
        if (bytes.size() - cursor < sizeof(T)) {
            cursor = bytes.size();
            return false;
        }
        value = LoadLittleEndian<T>(bytes.subspan(cursor));
        cursor += sizeof(T);
        return true;
    }

    // A count and the checked span of that many bytes.
    bool Counted(std::span<const std::uint8_t>& counted)
    {
        std::uint32_t count = 0;
        if (!Integer(count)) {
            return false;
        }
        // Compared against the bytes left, rather than by adding count to cursor, so the check
        // cannot overflow.
        if (bytes.size() - cursor < count) {
            cursor = bytes.size();
            return false;
        }
        counted = bytes.subspan(cursor, count);
        cursor += count;
        return true;
    }

    bool Record(FileEntry& entry)
    {
        std::span<const std::uint8_t> name;
        // A record that fails midway is dropped by DecodeCache, so a partly filled entry never
        // reaches the result.
        if (!Integer(entry.index) || !Counted(name)) {
            return false;
        }
        entry.name.assign(name.begin(), name.end());
        std::span<const std::uint8_t> digest;
        std::uint8_t required = 0;
        if (!Integer(entry.size) || !Integer(entry.writeTime) || !Counted(digest) || !Integer(required)) {
            return false;
        }
        entry.digest.assign(digest.begin(), digest.end());
        // Any nonzero byte reads as true, while encoding writes only 0 or 1.
        entry.required = required != 0;
        return true;
    }

    // How many records could still follow, at most.
    std::size_t RecordsThatFit() const { return (bytes.size() - cursor) / MinCacheRecordSize; }

private:
    std::span<const std::uint8_t> bytes;
    std::size_t cursor = 0;
};

} // namespace

std::vector<std::uint8_t> EncodeCache(const std::vector<FileEntry>& entries)
{
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("Update.db: more records than its 32-bit count");
    }
    // Four bytes for the count, then per record MinCacheRecordSize plus its name and digest bytes,
    // so the buffer is reserved once.
    std::size_t total = 4;
    for (const FileEntry& entry : entries) {
        total += MinCacheRecordSize + entry.name.size() + entry.digest.size();
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    Encoder encoder(bytes);
    encoder.Integer(static_cast<std::uint32_t>(entries.size()));
    for (const FileEntry& entry : entries) {
        encoder.Integer(entry.index);
        encoder.Counted(entry.name.data(), entry.name.size());
        encoder.Integer(entry.size);
        encoder.Integer(entry.writeTime);
        encoder.Counted(entry.digest.data(), entry.digest.size());
        encoder.Integer(static_cast<std::uint8_t>(entry.required ? 1 : 0));
    }
    // XOR is its own inverse, so DecodeCache undoes this by applying the same mask.
    for (std::uint8_t& byte : bytes) {
        byte ^= CacheMask;
    }
    return bytes;
}

DecodedCache DecodeCache(std::span<const std::uint8_t> masked)
{
    std::vector<std::uint8_t> plain(masked.begin(), masked.end());
    for (std::uint8_t& byte : plain) {
        byte ^= CacheMask;
    }
    Decoder decoder(plain);
    DecodedCache decoded;
    std::uint32_t count = 0;
    if (!decoder.Integer(count)) {
        // Fewer than four bytes, empty input included, give no entries and complete false.
        return decoded;
    }
    // A hostile count must not make us allocate more than the bytes hold.
    decoded.entries.reserve(std::min<std::size_t>(count, decoder.RecordsThatFit()));
    for (std::uint32_t i = 0; i < count; ++i) {
        FileEntry entry;
        if (!decoder.Record(entry)) {
            return decoded;
        }
        decoded.entries.push_back(std::move(entry));
    }
    // Bytes left after the counted records are ignored and do not prevent the result from being
    // complete.
    decoded.complete = true;
    return decoded;
}

} // namespace filelist

/*
 * Serializes records into the masked Update.db layout. EncodeCache reserves the exact size, writes
 * the record count, then writes each record's fields in the stored order. It does so through an
 * Encoder that appends to the one vector and XORs every byte with CacheMask as it goes.
 */
#include "update/CacheWriter.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "update/CacheFormat.hpp"

#include <limits>
#include <stdexcept>

namespace {

class Encoder
{
public:
    // Holds a reference, so the vector must outlive the encoder.
    explicit Encoder(std::vector<std::uint8_t>& bytes) : bytes(bytes) {}

    template <typename T>
    void Integer(T value)
    {
        std::uint8_t plain[sizeof(T)];
        network::protocol::StoreLittleEndian(plain, value);
        for (const std::uint8_t byte : plain) {
            bytes.push_back(byte ^ CacheMask);
        }
    }

    void Counted(const void* data, std::size_t size)
    {
        // A name or digest longer than 4294967295 bytes would not fit its count, so encoding stops
        // with an exception instead of writing a wrong length.
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("Update.db: value longer than its 32-bit count");
        }
        Integer(static_cast<std::uint32_t>(size));
        const auto* first = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            bytes.push_back(first[i] ^ CacheMask);
        }
    }

private:
    std::vector<std::uint8_t>& bytes;
};

} // namespace

std::vector<std::uint8_t> EncodeCache(const std::vector<FileEntry>& entries)
{
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("Update.db: more records than its 32-bit count");
    }
    std::size_t total = 4;
    for (const FileEntry& entry : entries) {
        // Exact, so the vector never grows: a record with a 3-byte name and a 32-byte digest adds
        // 27 + 3 + 32 = 62 bytes to the 4 of the count.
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
    return bytes;
}

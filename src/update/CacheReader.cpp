/*
 * Unmasks the whole cache once, then reads it front to back through one cursor: ReadCount first,
 * then ReadRecord once per record. A short read moves the cursor to the end, so every read after
 * it fails too, and a record may be left partly filled.
 */
#include "update/CacheReader.hpp"

#include "Network/Protocol/LittleEndian.hpp"
#include "update/CacheFormat.hpp"

#include <span>

CacheReader::CacheReader(std::vector<std::uint8_t> masked) : bytes(std::move(masked))
{
    for (std::uint8_t& byte : bytes) {
        byte ^= CacheMask;
    }
}

template <typename T>
bool CacheReader::Integer(T& value)
{
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (bytes.size() - cursor < sizeof(T)) {
        cursor = bytes.size();
        return false;
    }
    value = network::protocol::LoadLittleEndian<T>(std::span(bytes).subspan(cursor));
    cursor += sizeof(T);
    return true;
}

bool CacheReader::Counted(std::uint32_t& count)
{
    if (!Integer(count)) {
        return false;
    }
    // Only checks the bytes after the count; ReadRecord copies them and moves the cursor itself.
    if (bytes.size() - cursor < count) {
        cursor = bytes.size();
        return false;
    }
    return true;
}

bool CacheReader::ReadCount(std::uint32_t& count)
{
    return Integer(count);
}

bool CacheReader::ReadRecord(FileEntry& entry)
{
    std::uint32_t length = 0;
    if (!Integer(entry.index) || !Counted(length)) {
        return false;
    }
    entry.name.assign(reinterpret_cast<const char*>(bytes.data() + cursor), length);
    cursor += length;
    if (!Integer(entry.size) || !Integer(entry.writeTime) || !Counted(length)) {
        return false;
    }
    entry.digest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cursor),
                        bytes.begin() + static_cast<std::ptrdiff_t>(cursor + length));
    cursor += length;
    std::uint8_t required = 0;
    if (!Integer(required)) {
        return false;
    }
    entry.required = required != 0;
    return true;
}

std::size_t CacheReader::RecordsThatFit() const
{
    // With 100 bytes left: 100 / 27 = 3.
    return (bytes.size() - cursor) / MinCacheRecordSize;
}

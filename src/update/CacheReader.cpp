#include "update/CacheReader.hpp"

#include "update/CacheFormat.hpp"

#include <type_traits>

CacheReader::CacheReader(std::vector<std::uint8_t> masked) : bytes(std::move(masked))
{
    for (std::uint8_t& byte : bytes) {
        byte ^= CacheMask;
    }
}

template <typename T>
bool CacheReader::Integer(T& value)
{
    if (bytes.size() - cursor < sizeof(T)) {
        cursor = bytes.size();
        return false;
    }
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits =
            static_cast<decltype(bits)>(bits | (static_cast<decltype(bits)>(bytes[cursor + i]) << (8 * i)));
    }
    value = static_cast<T>(bits);
    cursor += sizeof(T);
    return true;
}

bool CacheReader::Counted(std::uint32_t& count)
{
    if (!Integer(count)) {
        return false;
    }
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
    return (bytes.size() - cursor) / MinCacheRecordSize;
}

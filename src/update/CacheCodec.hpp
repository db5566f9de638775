#pragma once

#include "update/FileEntry.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace filelist {

// The bytes of "Update.db" (CacheFormat.hpp) for these records, masked.
// `content` is not stored.
std::vector<std::uint8_t> EncodeCache(const std::vector<FileEntry>& entries);

// What the bytes of "Update.db" hold: the records read in full, in order, and
// whether every record that the count announces was there.
struct DecodedCache
{
    std::vector<FileEntry> entries;
    bool complete = false;
};

// Reads masked bytes. Every declared count is checked against the bytes left
// before anything is allocated for it; bytes after the last record are ignored.
DecodedCache DecodeCache(std::span<const std::uint8_t> masked);

} // namespace filelist

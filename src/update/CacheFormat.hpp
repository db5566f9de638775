#pragma once

// "Update.db", the cache of the local file list in the installation root.
//
//   count        uint32            number of records
//   per record:
//     index      uint16
//     name       uint32 n, n bytes  backslash between levels
//     size       uint64
//     write time int64             seconds since 1970-01-01 UTC
//     digest     uint32 n, n bytes  32, or 0 when the file was not hashed
//     required   uint8             non-zero is true
//
// Little-endian, no header, no checksum. Every byte is stored XORed with
// CacheMask so that the file is not mistaken for text and edited by hand.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t CacheMask = 0xA5;

inline constexpr const char* CacheFileName = "Update.db";
// Save writes here first and renames it over the cache, so a crash never
// leaves half a cache; the start-up sweep of ".$$$" files removes a leftover.
inline constexpr const char* CacheTempFileName = "Update.db.$$$";

// A record with an empty name and an empty digest.
inline constexpr std::size_t MinCacheRecordSize = 2 + 4 + 8 + 8 + 4 + 1;

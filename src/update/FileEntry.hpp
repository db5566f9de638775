#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file of a list: its name below the root (a backslash between levels on
// every platform), size, write time, SHA-256 digest and whether it is required.
struct FileEntry
{
    std::uint16_t index = 0;
    std::string name;
    std::uint64_t size = 0;
    // Seconds since 1970-01-01 UTC; 0 when the entry has no time from disk.
    std::int64_t writeTime = 0;
    // 32 bytes, or empty when the file could not be read or was not hashed yet.
    std::vector<std::uint8_t> digest;
    bool required = true;
    // The file's bytes, only when a rebuild was asked to load them.
    std::vector<std::uint8_t> content;
};

#pragma once

#include "update/FileEntry.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads the records of "Update.db" one at a time from the file's bytes. Every
// read reports a short file by returning false; every declared count is checked
// against the bytes left before anything is allocated for it.
class CacheReader
{
public:
    // Takes the masked bytes of the whole file.
    explicit CacheReader(std::vector<std::uint8_t> bytes);

    bool ReadCount(std::uint32_t& count);
    // Fills the stored fields; `content` is left alone.
    bool ReadRecord(FileEntry& entry);

    // How many records could still follow, at most.
    std::size_t RecordsThatFit() const;

private:
    template <typename T>
    bool Integer(T& value);
    bool Counted(std::uint32_t& count);

    std::vector<std::uint8_t> bytes;
    std::size_t cursor = 0;
};

#pragma once

#include "update/FileEntry.hpp"

#include <cstdint>
#include <vector>

// The bytes of "Update.db" for a list of records, masked.
std::vector<std::uint8_t> EncodeCache(const std::vector<FileEntry>& entries);

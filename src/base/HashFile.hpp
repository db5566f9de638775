#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// SHA-256 of a file; empty when it cannot be opened or read. Appends the bytes
// read to `content` when given.
std::vector<std::uint8_t> HashFile(const std::string& path, std::vector<std::uint8_t>* content = nullptr);

// One file to hash and where its digest (and, when wanted, its bytes) go.
struct HashJob
{
    std::string path;
    std::vector<std::uint8_t>* digest = nullptr;
    std::vector<std::uint8_t>* content = nullptr;
};

// Runs HashFile for every job on all cores. Each job writes only its own
// targets, so the result is the same as hashing in order.
void HashInParallel(const std::vector<HashJob>& jobs);

} // namespace base

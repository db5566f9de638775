#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file to hash and where its digest (and, when wanted, its bytes) go.
struct HashJob
{
    std::string path;
    std::vector<std::uint8_t>* digest = nullptr;
    std::vector<std::uint8_t>* content = nullptr;
};

// Runs HashFile for every job on a few threads (one per core). Each job writes
// only its own targets, so the result is the same as hashing in order. The
// first exception of any job is rethrown after every thread has ended.
void HashInParallel(const std::vector<HashJob>& jobs);

#pragma once

#include "base/Sha256.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace network::common {

// SHA-256 of a file as it is written, so that a finished download needs no
// second read to be checked. Ranges may come in any order: one that arrives in
// order is hashed from memory; one that comes early is written, remembered,
// and read back from the file once every byte before it is in. The hashing
// state exists only from the first byte to the digest.
class WrittenDigest
{
public:
    // Reads exactly `into.size()` bytes of the file at an offset; false when
    // they are not there.
    using ReadBackFunction = std::function<bool(std::uint64_t offset, std::span<char> into)>;

    // `data` has just been written at `offset` of the file that `readBack` reads.
    void Written(const ReadBackFunction& readBack, std::uint64_t offset, std::span<const char> data);
    // The file was written some other way: no digest can be vouched for.
    void Lose()
    {
        lost = true;
        finished.reset();
        pending.reset();
    }
    // Bytes 0 to Hashed() are in the digest.
    std::uint64_t Hashed() const { return hashed; }
    // The digest of bytes 0 to `size`, when exactly those bytes were written,
    // each once; nothing otherwise.
    std::optional<std::vector<std::uint8_t>> Final(std::uint64_t size);

private:
    void Update(const void* data, std::size_t count);
    void CatchUp(const ReadBackFunction& readBack);
    bool ReadBack(const ReadBackFunction& readBack, std::uint64_t offset, std::uint64_t length);

    // What hashing needs between the first byte and the digest; a run keeps
    // a digest for every file it downloads, and only a few are being written.
    struct Pending
    {
        // Made on first use.
        std::unique_ptr<base::Sha256> hasher;
        // Ranges written past `hashed`, by offset: their lengths.
        std::map<std::uint64_t, std::uint64_t> early;
    };
    using Digest = std::array<std::uint8_t, 32>;

    std::unique_ptr<Pending> pending;
    // Bytes 0 to `hashed` are in the digest.
    std::uint64_t hashed = 0;
    bool lost = false;
    std::optional<Digest> finished;
};

} // namespace network::common

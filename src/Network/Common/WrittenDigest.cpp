/*
 * Keeps a running SHA-256 of a file's bytes from offset 0 as writes report in. Written hashes a
 * range that starts exactly at `hashed` and records a later one in `early`; CatchUp reads back and
 * hashes each recorded range once it becomes contiguous. An overlap, a rewrite, a failed read-back
 * or a crypto error calls Lose, after which writes are ignored and Final returns nothing.
 */
#include "Network/Common/WrittenDigest.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace network::common {

namespace {

// Long early ranges are read back and hashed in pieces of at most this size, so one buffer serves
// any range length.
constexpr std::size_t ReadBackBlock = 64 * 1024;

} // namespace

void WrittenDigest::Written(const ReadBackFunction& readBack, std::uint64_t offset,
                            std::span<const char> data)
{
    if (lost || data.empty()) {
        return;
    }
    if (finished) {
        // Bytes written after the digest was taken may change what it describes.
        Lose();
        return;
    }
    if (!pending) {
        pending = std::make_unique<Pending>();
    }
    auto& early = pending->early;
    const std::uint64_t end = offset + data.size();
    // A byte written twice may differ from the one hashed first.
    const auto next = early.lower_bound(offset);
    const bool overlapsNext = next != early.end() && next->first < end;
    const bool overlapsPrevious =
        next != early.begin() && std::prev(next)->first + std::prev(next)->second > offset;
    // end < offset catches a range whose end wraps past 2^64. Example: early holds {100: 50}; 10
    // bytes at 120 find the previous range ending at 150 > 120, so the digest is lost.
    if (end < offset || offset < hashed || overlapsNext || overlapsPrevious) {
        Lose();
        return;
    }
    if (offset > hashed) {
        early.emplace(offset, data.size());
        return;
    }
    // An in-order range is hashed from memory, then any early ranges it now reaches are read back.
    Update(data.data(), data.size());
    hashed = end;
    CatchUp(readBack);
}

std::optional<std::vector<std::uint8_t>> WrittenDigest::Final(std::uint64_t size)
{
    if (finished) {
        if (hashed != size) {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(finished->begin(), finished->end());
    }
    // Early ranges still waiting mean a gap before them, so there is no digest yet.
    if (lost || (pending && !pending->early.empty()) || hashed != size) {
        return std::nullopt;
    }
    try {
        // With nothing ever written there is no hasher, so a fresh one is finalised unfed.
        auto hasher =
            pending && pending->hasher ? std::move(pending->hasher) : std::make_unique<base::Sha256>();
        auto digest = hasher->Final();
        if (digest.size() != std::tuple_size_v<Digest>) {
            Lose();
            return std::nullopt;
        }
        finished.emplace();
        std::copy(digest.begin(), digest.end(), finished->begin());
        pending.reset();
        return digest;
    } catch (const base::CryptoError&) {
        Lose();
        return std::nullopt;
    }
}

void WrittenDigest::Update(const void* data, std::size_t count)
{
    if (lost) {
        return;
    }
    try {
        auto& hasher = pending->hasher;
        if (!hasher) {
            hasher = std::make_unique<base::Sha256>();
        }
        hasher->Update(data, count);
    } catch (const base::CryptoError&) {
        Lose();
    }
}

void WrittenDigest::CatchUp(const ReadBackFunction& readBack)
{
    while (!lost && !pending->early.empty() && pending->early.begin()->first == hashed) {
        const auto [offset, length] = *pending->early.begin();
        pending->early.erase(pending->early.begin());
        if (!ReadBack(readBack, offset, length)) {
            Lose();
            return;
        }
        hashed += length;
    }
}

bool WrittenDigest::ReadBack(const ReadBackFunction& readBack, std::uint64_t offset, std::uint64_t length)
{
    auto block = std::make_unique<char[]>(ReadBackBlock);
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, ReadBackBlock));
        if (!readBack(offset, std::span<char>(block.get(), want))) {
            return false;
        }
        Update(block.get(), want);
        offset += want;
        length -= want;
    }
    return !lost;
}

} // namespace network::common

#include "Network/Common/WrittenDigest.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace network::common {

namespace {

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
    const std::uint64_t end = offset + data.size();
    // A byte written twice may differ from the one hashed first.
    const auto next = early.lower_bound(offset);
    const bool overlapsNext = next != early.end() && next->first < end;
    const bool overlapsPrevious =
        next != early.begin() && std::prev(next)->first + std::prev(next)->second > offset;
    if (end < offset || offset < hashed || overlapsNext || overlapsPrevious) {
        Lose();
        return;
    }
    if (offset > hashed) {
        early.emplace(offset, data.size());
        return;
    }
    Update(data.data(), data.size());
    hashed = end;
    CatchUp(readBack);
}

std::optional<std::vector<std::uint8_t>> WrittenDigest::Final(std::uint64_t size)
{
    if (finished) {
        return hashed == size ? finished : std::nullopt;
    }
    if (lost || !early.empty() || hashed != size) {
        return std::nullopt;
    }
    try {
        if (!hasher) {
            hasher = std::make_unique<base::Sha256>();
        }
        finished = hasher->Final();
    } catch (const base::CryptoError&) {
        Lose();
        return std::nullopt;
    }
    hasher.reset();
    return finished;
}

void WrittenDigest::Update(const void* data, std::size_t count)
{
    try {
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
    while (!lost && !early.empty() && early.begin()->first == hashed) {
        const auto [offset, length] = *early.begin();
        early.erase(early.begin());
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

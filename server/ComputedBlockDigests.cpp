#include "ComputedBlockDigests.hpp"

namespace aus::server {

namespace {

// What a held run costs besides its digests: the map node, the list node.
constexpr std::size_t RunOverhead = 160;

} // namespace

std::shared_ptr<const ComputedBlockDigests::Digests> ComputedBlockDigests::Get(const Key& key,
                                                                               const Hasher& hash)
{
    std::promise<std::shared_ptr<const Digests>> promise;
    std::shared_future<std::shared_ptr<const Digests>> pending;
    std::uint64_t mine = 0;
    {
        const std::lock_guard lock(mutex);
        if (const auto found = held.find(key); found != held.end()) {
            uses.splice(uses.begin(), uses, found->second.use);
            pending = found->second.digests;
        } else {
            mine = ++serial;
            uses.push_front(key);
            held.emplace(key, Held{promise.get_future().share(), uses.begin(), 0, mine});
        }
    }
    if (pending.valid()) {
        // Hashed by another session, now or before: at most one run's worth of waiting.
        return pending.get();
    }
    std::shared_ptr<const Digests> digests;
    try {
        digests = hash();
    } catch (...) {
        digests = nullptr;
    }
    promise.set_value(digests);
    if (digests) {
        blocksHashed += digests->size();
    }
    const std::lock_guard lock(mutex);
    const auto found = held.find(key);
    if (found == held.end() || found->second.serial != mine) {
        // Dropped while it was hashed: the bound held without it.
        return digests;
    }
    if (!digests) {
        // The next asker tries again: the file may be readable by then.
        uses.erase(found->second.use);
        held.erase(found);
        return digests;
    }
    found->second.bytes = digests->size() * sizeof(network::protocol::BlockDigest) + RunOverhead;
    bytes += found->second.bytes;
    DropBeyondTheLimit();
    return digests;
}

std::size_t ComputedBlockDigests::BytesHeld() const
{
    const std::lock_guard lock(mutex);
    return bytes;
}

void ComputedBlockDigests::DropBeyondTheLimit()
{
    while (bytes > byteLimit && !uses.empty()) {
        const auto found = held.find(uses.back());
        bytes -= found->second.bytes;
        held.erase(found);
        uses.pop_back();
    }
}

} // namespace aus::server

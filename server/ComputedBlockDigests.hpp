#pragma once

#include "Network/Protocol/BlockDigests.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace aus::server {

// Block digests hashed from the files while serving, for the files the stored
// cache lacks (a read-only deployment, a file too small to be stored). Kept
// by runs of one reply's worth of blocks, the least recently used dropped
// beyond a bound in bytes, so that many requests for the same blocks hash them
// once. Shared by every session of a snapshot, behind one mutex that is never
// held while hashing.
class ComputedBlockDigests
{
public:
    using Digests = std::vector<network::protocol::BlockDigest>;
    // A run: the file's SHA-256, its size, and the run's number from its start.
    using Key = std::tuple<std::array<std::uint8_t, 32>, std::uint64_t, std::uint64_t>;
    // Hashes a run; null when the file cannot be read as listed.
    using Hasher = std::function<std::shared_ptr<const Digests>()>;

    explicit ComputedBlockDigests(std::size_t byteLimit) : byteLimit(byteLimit) {}

    // The run's digests, hashed by `hash` unless held or being hashed by
    // another session, which is then waited for. Null when hashing failed.
    std::shared_ptr<const Digests> Get(const Key& key, const Hasher& hash);

    // How many blocks were hashed for it, in all.
    std::uint64_t BlocksHashed() const { return blocksHashed; }
    std::size_t BytesHeld() const;

private:
    struct Held
    {
        std::shared_future<std::shared_ptr<const Digests>> digests;
        std::list<Key>::iterator use;
        std::size_t bytes = 0;
        // Which hashing put it there.
        std::uint64_t serial = 0;
    };

    void DropBeyondTheLimit();

    const std::size_t byteLimit;
    std::atomic<std::uint64_t> blocksHashed{0};
    mutable std::mutex mutex;
    std::map<Key, Held> held;
    // Most recently used first.
    std::list<Key> uses;
    std::size_t bytes = 0;
    std::uint64_t serial = 0;
};

} // namespace aus::server

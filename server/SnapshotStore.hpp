#pragma once

#include "Snapshot.hpp"

#include <memory>
#include <mutex>

namespace aus::server {

// The snapshot that new requests are served from. Publishing a new one leaves
// the old one alive for as long as transfers still hold it.
class SnapshotStore
{
public:
    std::shared_ptr<const Snapshot> Current() const
    {
        const std::lock_guard lock(mutex);
        return current;
    }

    void Publish(std::shared_ptr<const Snapshot> snapshot)
    {
        const std::lock_guard lock(mutex);
        current = std::move(snapshot);
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const Snapshot> current;
};

} // namespace aus::server

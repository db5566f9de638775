#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace aus::server {

class Session;

enum class StopMode
{
    AfterRequest, // let the request in flight finish, then close
    Now,
};

// Owns the live sessions; a session removes itself when it ends.
class ConnectionManager
{
public:
    // Takes and starts the session.
    void Start(const std::shared_ptr<Session>& session);
    void Remove(const std::shared_ptr<Session>& session);
    void StopAll(StopMode mode);
    std::size_t Count() const;

private:
    mutable std::mutex mutex;
    std::unordered_set<std::shared_ptr<Session>> sessions;
};

} // namespace aus::server

#include "ConnectionManager.hpp"

#include "Session.hpp"

#include <vector>

namespace aus::server {

void ConnectionManager::Start(const std::shared_ptr<Session>& session)
{
    {
        const std::lock_guard lock(mutex);
        sessions.insert(session);
    }
    session->Start();
}

void ConnectionManager::Remove(const std::shared_ptr<Session>& session)
{
    const std::lock_guard lock(mutex);
    sessions.erase(session);
}

void ConnectionManager::StopAll(StopMode mode)
{
    std::vector<std::shared_ptr<Session>> live;
    {
        const std::lock_guard lock(mutex);
        live.assign(sessions.begin(), sessions.end());
    }
    for (const auto& session : live) {
        session->Stop(mode);
    }
}

std::size_t ConnectionManager::Count() const
{
    const std::lock_guard lock(mutex);
    return sessions.size();
}

} // namespace aus::server

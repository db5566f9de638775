/*
 * Tracks live sessions and how many each peer key holds, all under one mutex. Sessions are keyed
 * by their shared pointers, which keep each one alive while listed. A session may start uncounted,
 * with an empty key, and be counted once later by CountAs. Remove drops both the session and its
 * peer's count.
 */
#include "ConnectionManager.hpp"

#include "Session.hpp"

#include <vector>

namespace aus::server {

std::string PeerKey(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        return address.to_string();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    // Keeps the /64 prefix: 2001:db8:1:2:a:b:c:d becomes "2001:db8:1:2::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void ConnectionManager::Start(const std::shared_ptr<Session>& session, const std::string& peerKey)
{
    {
        const std::lock_guard lock(mutex);
        sessions.emplace(session, peerKey);
        if (!peerKey.empty()) {
            ++perPeer[peerKey];
        }
    }
    // Started after the lock is released, so the mutex is not held across Session::Start.
    session->Start();
}

bool ConnectionManager::CountAs(const std::shared_ptr<Session>& session, const std::string& peerKey,
                                std::size_t limit)
{
    const std::lock_guard lock(mutex);
    const auto found = sessions.find(session);
    // An unknown or already counted session is not counted again: the answer is true only when it
    // already counts for this same key.
    if (found == sessions.end() || !found->second.empty()) {
        return found != sessions.end() && found->second == peerKey;
    }
    auto& count = perPeer[peerKey];
    if (count >= limit) {
        // A zero count exists only because the lookup just made it, so it is erased to keep
        // PeerCount to peers with sessions.
        if (count == 0) {
            perPeer.erase(peerKey);
        }
        return false;
    }
    ++count;
    found->second = peerKey;
    return true;
}

void ConnectionManager::Remove(const std::shared_ptr<Session>& session)
{
    const std::lock_guard lock(mutex);
    const auto found = sessions.find(session);
    if (found == sessions.end()) {
        return;
    }
    const auto peer = found->second.empty() ? perPeer.end() : perPeer.find(found->second);
    // Counts that reach zero are erased, so perPeer holds only peers with live sessions.
    if (peer != perPeer.end() && --peer->second == 0) {
        perPeer.erase(peer);
    }
    sessions.erase(found);
}

void ConnectionManager::StopAll(StopMode mode)
{
    std::vector<std::shared_ptr<Session>> live;
    {
        const std::lock_guard lock(mutex);
        live.reserve(sessions.size());
        // The copies are stopped after the lock is released, so the mutex is never held across
        // Session::Stop.
        for (const auto& [session, peer] : sessions) {
            live.push_back(session);
        }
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

std::size_t ConnectionManager::CountFrom(const std::string& peerKey) const
{
    const std::lock_guard lock(mutex);
    const auto found = perPeer.find(peerKey);
    return found == perPeer.end() ? 0 : found->second;
}

std::size_t ConnectionManager::PeerCount() const
{
    const std::lock_guard lock(mutex);
    return perPeer.size();
}

} // namespace aus::server

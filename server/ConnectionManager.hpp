#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace aus::server {

class Session;

enum class StopMode
{
    AfterRequest, // let the request in flight finish, then close
    Now,
};

// The part of a peer's address that the per-peer limit counts by: the IPv4
// address (also when mapped into IPv6), or the /64 of an IPv6 address, which
// one host usually holds whole.
std::string PeerKey(const boost::asio::ip::address& address);

// Owns the live sessions and counts them per peer; a session removes itself
// when it ends.
class ConnectionManager
{
public:
    // Takes and starts the session, counted for `peerKey`; an empty key counts
    // it for no peer until CountAs names one.
    void Start(const std::shared_ptr<Session>& session, const std::string& peerKey);
    // Counts a session started without a peer for `peerKey`, unless that peer
    // already has `limit` sessions: then false, and it stays uncounted.
    bool CountAs(const std::shared_ptr<Session>& session, const std::string& peerKey, std::size_t limit);
    void Remove(const std::shared_ptr<Session>& session);
    void StopAll(StopMode mode);
    std::size_t Count() const;
    std::size_t CountFrom(const std::string& peerKey) const;
    // Peers with at least one session counted for them.
    std::size_t PeerCount() const;

private:
    mutable std::mutex mutex;
    std::unordered_map<std::shared_ptr<Session>, std::string> sessions;
    std::unordered_map<std::string, std::size_t> perPeer;
};

} // namespace aus::server

#pragma once

#include "Network/Protocol/BlockDigests.hpp"
#include "Network/Protocol/Packet.hpp"
#include "Request.hpp"
#include "Snapshot.hpp"

#include <cstdint>

namespace aus::server {

// What this server offers in the file-list reply's extension block: blocks
// of 4 KiB, so that a change of a few KiB costs about that much on the wire,
// and 1024 digests (16 KiB) per reply, which take a few milliseconds of
// reading and hashing on the connection's strand.
inline constexpr network::protocol::BlockDigestOffer ServedBlockDigests{4096, 1024};

// The complete reply to a block-digest request: the digests of the blocks
// asked for (at most the offer's number per reply, cut at the file's end),
// from the snapshot's stored digests, or hashed from its file (once for all
// sessions, see ComputedBlockDigests) when it stores none for it; or a refusal when the file is
// unknown, is no longer the listed one (another digest asked for, or changed
// on disk), cannot be read, or the first block lies past its end.
network::protocol::SharedBuffer AnswerBlockDigests(const Snapshot& snapshot,
                                                   const BlockDigestsRequest& request,
                                                   std::uint64_t& blocksAnswered);

// The most block digests one connection is answered: an honest launcher asks
// for each file's blocks once, so twice every block of the release and some
// slack is more than it ever asks for, while a peer that asks again and again
// costs at most this much hashing per connection.
std::uint64_t BlockDigestBudget(const Snapshot& snapshot);

} // namespace aus::server

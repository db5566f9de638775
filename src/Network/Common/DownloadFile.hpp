#pragma once

#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace network::protocol {
class IPacket;
}

namespace network::common {

// Downloads a whole file (offset 0, length 0), or one range of it, streaming
// the chunks into Output() in arrival order. Takes no byte past the listed
// size (or the range's length): a server that sends more than it was asked for
// has the rest of its reply dropped with the connection, and the file's digest
// decides. A reply packet far longer than what may still come is refused as
// soon as its length field arrives, before its body takes any memory. Run
// again after a lost connection, it asks only for the bytes it has not
// received yet and goes on writing where it stopped.
class DownloadFile : public DownloadTask
{
public:
    explicit DownloadFile(FilePtr file, std::uint64_t offset = 0, std::uint64_t length = 0);

    // Throws std::logic_error "Unexpected packet" for a reply of another kind
    // or without the reply flag, aus::UpdateError for a refusal. A reply that
    // runs past what was asked for fails here, since the caller goes on using
    // the connection.
    void Run(Client& client, const std::function<void(std::uint64_t)>& onChunk) override;
    std::string Describe() const override;
    bool IsOneRequest() const override { return true; }
    bool Send(Client& client) override;
    ConnectionState Receive(Client& client, const std::function<void(std::uint64_t)>& onChunk) override;
    // The target's stream.
    virtual std::ostream& Output();

    const protocol::OPacket& Request() const { return request; }

protected:
    // Takes the data of one chunk, at most Room() bytes; an empty chunk
    // ends the series.
    virtual void Store(std::span<const std::uint8_t> data);
    // Runs after the empty chunk that ends the series.
    virtual void Complete();
    // Data bytes that may still come.
    virtual std::uint64_t Room() const;
    // Why a reply packet far beyond Room() is refused.
    virtual std::string TooMuch() const;
    // Data bytes taken so far, over every run.
    virtual std::uint64_t Received() const;

    FilePtr file;
    protocol::OPacket request;

private:
    // The request for what a run before this one left missing.
    protocol::OPacket RestRequest() const;
    // Every listed byte of the range is in; only the empty chunk was lost.
    bool HasAllListedBytes() const;

    std::uint64_t rangeStart;
    std::uint64_t rangeLength;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    // Whether the last Send asked for anything.
    bool awaitingReply = false;
};

} // namespace network::common

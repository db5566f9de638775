#pragma once

#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <cstdint>
#include <ostream>
#include <string>

namespace network::protocol {
class IPacket;
}

namespace network::common {

// Downloads a whole file (offset 0, length 0), or one range of it, streaming
// the chunks into Output() in arrival order. Fails before writing a chunk that
// would take it past the listed size (or the range's length), and refuses a
// reply longer than that as soon as its length field arrives, before its body
// takes any memory.
class DownloadFile : public DownloadTask
{
public:
    explicit DownloadFile(FilePtr file, std::uint64_t offset = 0, std::uint64_t length = 0);

    // Throws std::logic_error "Unexpected packet" for a reply of another kind
    // or without the reply flag, aus::UpdateError for a refusal.
    void Run(Client& client, const std::function<void(std::uint64_t)>& onChunk) override;
    // The target's stream.
    virtual std::ostream& Output();

    const protocol::OPacket& Request() const { return request; }

protected:
    // Takes the data chunk of one reply; returns its byte count.
    virtual std::uint64_t Store(protocol::IPacket& reply);
    // Runs after the empty chunk that ends the series.
    virtual void Complete();
    // Data bytes that may still come.
    virtual std::uint64_t Room() const;
    // Why a reply that brings more than Room() is refused.
    virtual std::string TooMuch() const;

    FilePtr file;
    protocol::OPacket request;

private:
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
};

} // namespace network::common

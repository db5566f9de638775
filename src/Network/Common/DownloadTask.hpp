#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace network::common {

class Client;

// One download job, run once by a download thread over its own connection.
class DownloadTask
{
public:
    virtual ~DownloadTask() = default;

    // Runs the whole exchange; `onChunk` gets the byte count of every received
    // chunk, the final empty one included.
    virtual void Run(Client& client, const std::function<void(std::uint64_t)>& onChunk) = 0;
    // What the job fetches, for the log.
    virtual std::string Describe() const = 0;
};

} // namespace network::common

#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace network::common {

class Client;

// One download job, run by a download thread over its own connection.
class DownloadTask
{
public:
    virtual ~DownloadTask() = default;

    // Runs the whole exchange; `onChunk` gets the byte count of every received
    // chunk, the final empty one included.
    virtual void Run(Client& client, const std::function<void(std::uint64_t)>& onChunk) = 0;
    // What the job fetches, for the log.
    virtual std::string Describe() const = 0;

    // Whether the exchange is one request and the replies to it. Such a job
    // can be asked for while the connection still carries the replies of
    // earlier ones, since the server answers a connection's requests in order.
    virtual bool IsOneRequest() const { return false; }
    // For a one-request job: sends the request for what is still missing.
    // Returns false when nothing is left to ask for (no reply will come).
    virtual bool Send(Client&) { return true; }
    // For a one-request job: takes the replies to what Send asked for, or
    // finishes the job when Send asked for nothing. Run is Send, then Receive.
    virtual void Receive(Client& client, const std::function<void(std::uint64_t)>& onChunk)
    {
        Run(client, onChunk);
    }
};

} // namespace network::common

#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace network::common {

class Client;

// Where a connection stands after a job's replies.
enum class ConnectionState
{
    // Its next bytes are the replies to the next request.
    InStep,
    // Lost, or where the next reply starts is unknown: a server that sent more
    // than it was asked for.
    OutOfStep,
};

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
    virtual ConnectionState Receive(Client& client, const std::function<void(std::uint64_t)>& onChunk)
    {
        Run(client, onChunk);
        return ConnectionState::InStep;
    }
};

} // namespace network::common

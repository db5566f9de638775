/*
 * Drives the server through the launcher's own network client. FetchList sends the list request
 * and reads the reply into a FileList, and IndexOf looks a name up in that list. FetchRange then
 * uses the index to fetch one byte range, gathering every packet of the reply series. Any reply of
 * the wrong kind throws rather than being read.
 */
#include "server/LauncherSide.hpp"

#include "Network/Common/Requests.hpp"
#include "aus/ErrorCode.hpp"

#include <algorithm>
#include <stdexcept>

namespace servertest {

FileList FetchList(network::common::Client& client, const std::string& scratchRoot)
{
    client.Send(network::common::MakeFileListRequest());
    const auto reply = client.Receive();
    // A kind other than 10, or a packet not marked as a reply, throws with the kind that arrived.
    if (reply->Kind() != 10 || !reply->IsReply()) {
        throw std::runtime_error("file-list reply of kind " + std::to_string(reply->Kind()));
    }
    FileList list(scratchRoot);
    *reply >> list;
    return list;
}

RangeReply FetchRange(network::common::Client& client, std::uint16_t index, std::uint64_t offset,
                      std::uint64_t length)
{
    client.Send(network::common::MakeDownloadRequest(index, offset, length));
    RangeReply result;
    // Each reply in the series starts with an ok flag. A refusal carries an error code and ends
    // the series; otherwise a chunk follows, and an empty chunk marks the end.
    for (;;) {
        const auto reply = client.Receive();
        if (reply->Kind() != 11 || !reply->IsReply()) {
            throw std::runtime_error("download reply of kind " + std::to_string(reply->Kind()));
        }
        bool ok = false;
        *reply >> ok;
        if (!ok) {
            aus::error_code code{};
            *reply >> code;
            result.errorCode = static_cast<std::uint8_t>(code);
            return result;
        }
        const auto chunk = reply->ReadChunk();
        if (chunk.empty()) {
            return result;
        }
        ++result.chunks;
        // Chunks of 4, 4 and 2 bytes give chunks 3, largestChunk 4 and 10 bytes of data.
        result.largestChunk = std::max(result.largestChunk, chunk.size());
        result.data.insert(result.data.end(), chunk.begin(), chunk.end());
    }
}

std::uint16_t IndexOf(const FileList& list, const std::string& name)
{
    for (const auto& entry : list.Entries()) {
        if (entry.name == name) {
            return entry.index;
        }
    }
    // Names compare exactly, so the caller must pass the list's own form of the name.
    throw std::runtime_error("no " + name + " in the list");
}

} // namespace servertest

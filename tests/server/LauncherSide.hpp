#pragma once

// The launcher's own connection code driving the server in tests.

#include "Network/Common/Client.hpp"
#include "update/FileList.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

using Bytes = std::vector<std::uint8_t>;

// Sends the file-list request and reads the reply into a list over `scratchRoot`.
FileList FetchList(network::common::Client& client, const std::string& scratchRoot);

// What one download request brought back.
struct RangeReply
{
    Bytes data;
    std::size_t chunks = 0;
    std::size_t largestChunk = 0;
    // Set when the server refused (ok false).
    std::optional<std::uint8_t> errorCode;
};

// Sends one download request and reads its whole reply series.
RangeReply FetchRange(network::common::Client& client, std::uint16_t index, std::uint64_t offset,
                      std::uint64_t length);

// The index the list gives to `name` (backslash form); throws when absent.
std::uint16_t IndexOf(const FileList& list, const std::string& name);

} // namespace servertest

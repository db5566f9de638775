// Arbitrary bytes as one request that reached aus-server: the length check
// first, as the session does, then the decoder. Must end in a request or
// MalformedRequest, never worse.
#include "Network/Protocol/LittleEndian.hpp"
#include "Request.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace aus::server;
    try {
        if (size >= 4) {
            CheckRequestLength(network::protocol::ReadLength(std::span(data, size)));
        }
        ParseRequest(std::span(data, size));
    } catch (const MalformedRequest&) {
    }
    return 0;
}

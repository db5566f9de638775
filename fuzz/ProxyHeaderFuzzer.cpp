// Arbitrary bytes as the start of a connection from a trusted balancer, read
// the way the session reads it: only what the parser asks for. Must end in a
// header or a refusal within the length limits, never read past the input or
// a complete header's end.
#include "ProxyHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace aus::server;
    const std::span input(data, size);
    // The whole input at once, as a caller that read too much would.
    const auto whole = ParseProxyHeader(input);
    if (whole.state == ProxyParseState::Complete && whole.length > size) {
        std::abort();
    }
    std::size_t read = 0;
    auto parse = ParseProxyHeader(input.first(0));
    while (parse.state == ProxyParseState::NeedMore) {
        if (parse.missing == 0 || read + parse.missing > MaxProxyV2Length) {
            std::abort();
        }
        read += parse.missing;
        if (read > size) {
            return 0;
        }
        parse = ParseProxyHeader(input.first(read));
    }
    if (parse.state == ProxyParseState::Complete &&
        (parse.length != read || whole.state != ProxyParseState::Complete || whole.length != read)) {
        std::abort();
    }
    return 0;
}

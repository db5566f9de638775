#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace aus::server {

// The most bytes of request line and header fields the metrics endpoint reads;
// a scraper sends a few hundred.
inline constexpr std::size_t MaxHttpRequestHead = 4096;

enum class HttpHeadState
{
    NeedMore,
    Complete,
    // `status` says which reply it gets.
    Refused,
};

struct HttpHead
{
    HttpHeadState state = HttpHeadState::NeedMore;
    std::string method;
    // The path, without a query.
    std::string path;
    // Refused: the reply's status line after "HTTP/1.1 ".
    std::string status;
};

// Reads the head of an HTTP/1.0 or 1.1 request from the bytes received so far.
// Knows no socket; only the request line is looked at, the fields are skipped.
HttpHead ParseHttpRequestHead(std::string_view received);

} // namespace aus::server

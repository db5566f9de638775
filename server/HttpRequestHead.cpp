/*
 * Splits a request head into method and path, or picks the error reply for a head that is too long
 * or malformed. While the blank line that ends the head has not yet arrived, it returns NeedMore.
 */
#include "HttpRequestHead.hpp"

#include <algorithm>

namespace aus::server {

namespace {

HttpHead Refused(const char* status)
{
    HttpHead head;
    head.state = HttpHeadState::Refused;
    head.status = status;
    return head;
}

bool IsToken(std::string_view text)
{
    // Only uppercase ASCII letters pass, so "get" or "M-SEARCH" gets a 400.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

HttpHead ParseHttpRequestHead(std::string_view received)
{
    // Bare line feeds end lines too, as most servers allow.
    auto end = received.find("\r\n\r\n");
    std::size_t endLength = 4;
    const auto bare = received.find("\n\n");
    // Whichever end comes first wins; a head ending in bare line feeds uses length 2, so the index
    // plus length still points past the blank line.
    if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
        end = bare;
        endLength = 2;
    }
    if (end == std::string_view::npos || end + endLength > MaxHttpRequestHead) {
        // With no blank line among 4096 or more bytes, the head can never finish, so the reply is
        // 431; fewer bytes wait for more.
        return received.size() >= MaxHttpRequestHead ? Refused("431 Request Header Fields Too Large")
                                                     : HttpHead{};
    }
    std::string_view line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // One space or none leaves no room for both a target and a version.
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return Refused("400 Bad Request");
    }
    const auto method = line.substr(0, firstSpace);
    const auto target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const auto version = line.substr(lastSpace + 1);
    if (!IsToken(method) || target.empty() || target.find(' ') != std::string_view::npos) {
        return Refused("400 Bad Request");
    }
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        return Refused("505 HTTP Version Not Supported");
    }
    HttpHead head;
    head.state = HttpHeadState::Complete;
    head.method = method;
    // "/metrics?x=1" becomes "/metrics".
    head.path = target.substr(0, target.find('?'));
    return head;
}

} // namespace aus::server

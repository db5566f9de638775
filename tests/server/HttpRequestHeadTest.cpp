/*
 * Drives ParseHttpRequestHead over a table of whole and partial request heads and checks the state
 * it reports. A head ends as Complete with its method and path, stays NeedMore while the blank
 * line is still to come, or is Refused with the status line to send.
 */
#include "HttpRequestHead.hpp"

#include <gtest/gtest.h>

#include <string>

namespace servertest {
namespace {

using aus::server::HttpHeadState;

TEST(HttpRequestHeadTest, ReadsTheRequestLineOnce)
{
    struct Case
    {
        std::string received;
        HttpHeadState state;
        // Complete: "METHOD PATH"; Refused: the status.
        const char* expected;
    };
    // Query strings are dropped from the path, and bare LF line ends are accepted. Two inputs are
    // refused as too large rather than left waiting for more: the 5005-byte request line with no
    // line end, and the 4113-byte head (19 + 4090 + 4).
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", HttpHeadState::Complete,
         "GET /metrics"},
        {"GET /metrics HTTP/1.0\r\n\r\n", HttpHeadState::Complete, "GET /metrics"},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", HttpHeadState::Complete, "GET /metrics"},
        {"GET /metrics HTTP/1.1\n\n", HttpHeadState::Complete, "GET /metrics"},
        {"POST / HTTP/1.1\r\n\r\n", HttpHeadState::Complete, "POST /"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HttpHeadState::NeedMore, ""},
        {"", HttpHeadState::NeedMore, ""},
        {"GET /metrics HTTP/2.0\r\n\r\n", HttpHeadState::Refused, "505 HTTP Version Not Supported"},
        {"GET /metrics\r\n\r\n", HttpHeadState::Refused, "400 Bad Request"},
        {"GET  /metrics HTTP/1.1\r\n\r\n", HttpHeadState::Refused, "400 Bad Request"},
        {"get /metrics HTTP/1.1\r\n\r\n", HttpHeadState::Refused, "400 Bad Request"},
        {"\r\n\r\n", HttpHeadState::Refused, "400 Bad Request"},
        {"GET /" + std::string(5000, 'a'), HttpHeadState::Refused, "431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nX: " + std::string(4090, 'a') + "\r\n\r\n", HttpHeadState::Refused,
         "431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        // Only the first 60 bytes label a failure, so the long cases do not flood the output.
        SCOPED_TRACE(c.received.substr(0, 60));
        const auto head = aus::server::ParseHttpRequestHead(c.received);
        // A state mismatch ends the whole test, since the fields compared below only mean
        // something for the expected state.
        ASSERT_EQ(head.state, c.state);
        if (c.state == HttpHeadState::Complete) {
            // NeedMore cases carry no expected text, so nothing past the state is compared for
            // them.
            EXPECT_EQ(head.method + " " + head.path, c.expected);
        } else if (c.state == HttpHeadState::Refused) {
            EXPECT_EQ(head.status, c.expected);
        }
    }
}

} // namespace
} // namespace servertest

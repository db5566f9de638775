#pragma once

// The scraper's side of aus-server's metrics endpoint in tests, and the
// outside programs (promtool, haproxy) that some tests run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace servertest {

struct HttpReply
{
    // "HTTP/1.1 200 OK"; empty when the server closed without a reply.
    std::string statusLine;
    std::string head;
    std::string body;
};

// Sends `request` as it is to 127.0.0.1:`port` and reads until the server
// closes; throws std::runtime_error after 10 s.
HttpReply SendHttp(std::uint16_t port, const std::string& request);

// GET /metrics; throws unless the reply is 200.
std::string Scrape(std::uint16_t port);

// The value of the sample `series` (name with its labels exactly as the
// server writes them) in a scrape, or nothing when absent.
std::optional<double> SampleValue(const std::string& scrape, const std::string& series);

// The port of the "metrics on ADDR:PORT" line in a server log; 0 if none.
std::uint16_t MetricsPortInLog(const std::string& log);

// The full path of an installed program, searched in PATH and the sbin
// folders; nothing when it is not installed.
std::optional<std::string> FindProgram(const std::string& name);

} // namespace servertest

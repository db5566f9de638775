/*
 * Test-side helpers that talk to the server over loopback HTTP and pick numbers and paths out of
 * plain text. SendHttp opens a new connection for each request, writes it whole and reads until
 * the server closes, so it depends on the server closing after every reply. Scrape builds on it
 * for the metrics GET and accepts only a 200. SampleValue then reads one sample out of the scrape
 * text, MetricsPortInLog reads a port out of a server log, and FindProgram locates an outside
 * executable.
 */
#include "server/Scrape.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace servertest {

HttpReply SendHttp(std::uint16_t port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket for a scrape failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    // One deadline covers the whole exchange, not each poll, so a server that trickles bytes still
    // fails once 10 s have passed in total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Every failure below is rethrown only after the socket is closed, so no path leaks the
    // descriptor.
    try {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect to the metrics port failed");
        }
        // A partial send is treated as a failure and is not resumed.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("send of a scrape request failed");
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wanted{fd, POLLIN, 0};
            // A poll timeout (0) and a poll error (-1, including EINTR) both end in the same
            // exception.
            if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the metrics endpoint did not finish its reply in 10 s");
            }
            char buffer[8192];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // A return of 0 means the server closed, which is the normal end; a negative return
            // also stops reading and keeps what has arrived.
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    HttpReply reply;
    // Without a blank line, headEnd is npos, so head is the whole reply and body stays empty; if
    // nothing arrived, statusLine is empty too.
    const auto headEnd = received.find("\r\n\r\n");
    reply.head = received.substr(0, headEnd);
    reply.statusLine = received.substr(0, received.find("\r\n"));
    if (headEnd != std::string::npos) {
        reply.body = received.substr(headEnd + 4);
    }
    return reply;
}

std::string Scrape(std::uint16_t port)
{
    const auto reply = SendHttp(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The match is exact, so a different HTTP version or reason phrase also throws.
    if (reply.statusLine != "HTTP/1.1 200 OK") {
        throw std::runtime_error("scrape: \"" + reply.statusLine + "\"");
    }
    return reply.body;
}

std::optional<double> SampleValue(const std::string& scrape, const std::string& series)
{
    std::istringstream lines(scrape);
    std::string line;
    while (std::getline(lines, line)) {
        // The series must be followed directly by a space. For example, series "x" does not match
        // "x_total 3" or "x{a=\"1\"} 3", so labels must be part of `series`. The first matching
        // line wins.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            // stod parses the leading number and ignores the rest, so "x 5 123" gives 5; a
            // non-numeric value throws.
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

std::uint16_t MetricsPortInLog(const std::string& log)
{
    const std::string marker = "metrics on ";
    const auto at = log.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const auto end = log.find('\n', at);
    // If the marker line has no newline, end is npos and substr takes the rest of the log. Only
    // the first "metrics on " line counts.
    const auto line = log.substr(at, end - at);
    // The port follows the last ':', so "metrics on [::1]:9100" gives 9100. stoul throws if there
    // are no digits.
    return static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

std::optional<std::string> FindProgram(const std::string& name)
{
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The sbin folders come after PATH, so a match in PATH wins; an unset PATH searches only
    // these.
    folders += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        // Empty entries, such as those from "::" or a leading ':', are skipped instead of standing
        // for the current directory.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace servertest

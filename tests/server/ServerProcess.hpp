#pragma once

// The real aus-server run as a child process for the tests: started with
// --port 0 on 127.0.0.1, ready once it printed its "listening on" line, its
// stderr kept in a log file. The child dies with the test: killed by the
// destructor, and by the kernel should the test process die first.

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace servertest {

using Milliseconds = std::chrono::milliseconds;

class ServerProcess
{
public:
    // Runs aus-server with `arguments` followed by --bind 127.0.0.1 --port 0 and
    // `deploymentDir`; throws std::runtime_error when it does not come up in 20 s.
    ServerProcess(const boost::filesystem::path& deploymentDir, const std::vector<std::string>& arguments,
                  const boost::filesystem::path& logFile);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t Port() const { return port; }
    std::string PortText() const { return std::to_string(port); }
    const std::string& ListeningLine() const { return listeningLine; }

    void Signal(int signal) const;
    // The exit status once the child has exited, or nothing after `timeout`.
    std::optional<int> WaitForExit(Milliseconds timeout);
    std::string Log() const;
    std::size_t CountInLog(std::string_view needle) const;
    // Whether the log holds `needle` at least `count` times within `timeout`.
    bool WaitForLog(std::string_view needle, Milliseconds timeout, std::size_t count = 1) const;

private:
    pid_t child = -1;
    boost::filesystem::path logFile;
    std::string listeningLine;
    std::uint16_t port = 0;
};

// What `aus-server --check` said and its exit status.
struct CheckRun
{
    int exitCode = -1;
    std::string output;
};

// Runs aus-server --check with `arguments` and `deploymentDir`, its stdout in
// `outputFile`; throws std::runtime_error when it does not end within 20 s.
CheckRun RunServerCheck(const boost::filesystem::path& deploymentDir,
                        const std::vector<std::string>& arguments, const boost::filesystem::path& outputFile);

// Raises the soft limit of open descriptors to the hard limit.
void RaiseDescriptorLimit();

} // namespace servertest

#pragma once

// The real aus-server run as a child process for the tests: on 127.0.0.1 with
// --port 0, ready once it printed its "listening on" line, its stdout and
// stderr kept in files of a log folder. It dies with the object, and with the
// test should the test die first.

#include "support/ChildProcess.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ServerProcess
{
public:
    // Runs aus-server with `arguments`, then --bind 127.0.0.1 --port 0 and
    // `deployment`, with `environment` added to the test's own; throws
    // std::runtime_error when it does not come up.
    ServerProcess(const boost::filesystem::path& deployment, const boost::filesystem::path& logDirectory,
                  const std::vector<std::string>& arguments = {},
                  const std::map<std::string, std::string>& environment = {});

    std::uint16_t Port() const { return port; }
    std::string PortText() const { return std::to_string(port); }
    const std::string& ListeningLine() const { return listeningLine; }

    void Signal(int signal) { process->Signal(signal); }
    // The exit code (128 + the signal that ended it), or nullopt while it still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout) { return process->Wait(timeout); }

    // What it wrote to stderr so far.
    std::string Log() const;
    std::size_t CountInLog(std::string_view needle) const;
    // Whether the log holds `needle` at least `count` times within `timeout`.
    bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout, std::size_t count = 1) const;

private:
    void AwaitListening();

    boost::filesystem::path stdoutPath;
    boost::filesystem::path stderrPath;
    std::unique_ptr<ChildProcess> process;
    std::string listeningLine;
    std::uint16_t port = 0;
};

// Starts aus-server as ServerProcess does where it must refuse to come up:
// what it logged, or nullopt when it came up after all.
std::optional<std::string> RefusedStart(const boost::filesystem::path& deployment,
                                        const boost::filesystem::path& logDirectory,
                                        const std::vector<std::string>& arguments = {});

// What `aus-server --check` said and its exit status.
struct CheckRun
{
    int exitCode = -1;
    std::string output;
};

// Runs aus-server --check with `arguments` and `deployment`, its stdout in
// `outputFile`; throws std::runtime_error when it does not end within 20 s.
CheckRun RunServerCheck(const boost::filesystem::path& deployment, const std::vector<std::string>& arguments,
                        const boost::filesystem::path& outputFile);

// Raises the soft limit of open descriptors to the hard limit.
void RaiseDescriptorLimit();

} // namespace testsupport

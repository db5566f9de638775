/*
 * Starts aus-server as a child process whose stdout and stderr go to numbered files in the log
 * folder. It then polls the stdout file until a first line arrives and takes the port from the
 * text after its last colon. The log helpers reread the stderr file on every call, and WaitForLog
 * polls it every 10 ms. RefusedStart turns a failed start into its error text, RunServerCheck runs
 * the --check mode to completion, and RaiseDescriptorLimit lifts this process's own descriptor
 * limit.
 */
#include "support/ServerProcess.hpp"

#include "support/Files.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

namespace testsupport {

namespace {

constexpr std::chrono::seconds StartTimeout{60};

std::size_t CountOccurrences(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches do not overlap: "aa" in "aaaa"
    // counts 2.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

} // namespace

ServerProcess::ServerProcess(const boost::filesystem::path& deployment,
                             const boost::filesystem::path& logDirectory,
                             const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment)
{
    // Each server of a test program gets files of its own, so its port is read from its own line.
    static std::atomic<int> serverCount{0};
    // The atomic increment gives distinct names (server-1, server-2, ...) even when servers start
    // from several threads.
    const std::string name = "server-" + std::to_string(++serverCount);
    stdoutPath = logDirectory / (name + ".out");
    stderrPath = logDirectory / (name + ".err");
    ChildProcess::Options options;
    options.arguments = arguments;
    // --bind and --port go after the caller's arguments, and the deployment path is always last.
    options.arguments.insert(options.arguments.end(), {"--bind", "127.0.0.1"});
    // A server restarted in place names the port it had.
    if (std::find(arguments.begin(), arguments.end(), "--port") == arguments.end()) {
        options.arguments.insert(options.arguments.end(), {"--port", "0"});
    }
    options.arguments.push_back(deployment.string());
    options.stdoutPath = stdoutPath.string();
    options.stderrPath = stderrPath.string();
    for (const auto& [name, value] : environment) {
        options.environment[name] = value;
    }
    process = std::make_unique<ChildProcess>(AUS_SERVER_PROGRAM, options);
    // If this throws, the members already built, process included, are destroyed as the
    // constructor unwinds.
    AwaitListening();
}

void ServerProcess::AwaitListening()
{
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    // The file is reread whole on each poll until it holds a newline, so a partly written first
    // line is never parsed.
    std::string out = ReadFile(stdoutPath);
    while (out.find('\n') == std::string::npos) {
        // A dead child is checked before the deadline, so the error says it ended and carries its
        // stderr.
        if (!process->Running()) {
            throw std::runtime_error("aus-server ended before its listening line; log: " + Log());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("aus-server printed no listening line in time; log: " + Log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = ReadFile(stdoutPath);
    }
    listeningLine = out.substr(0, out.find('\n'));
    const auto colon = listeningLine.rfind(':');
    if (listeningLine.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        throw std::runtime_error("unexpected first line from aus-server: " + listeningLine);
    }
    port = static_cast<std::uint16_t>(std::stoul(listeningLine.substr(colon + 1)));
}

std::string ServerProcess::Log() const
{
    return ReadFile(stderrPath);
}

std::size_t ServerProcess::CountInLog(std::string_view needle) const
{
    return CountOccurrences(Log(), needle);
}

bool ServerProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                               std::size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Every pass counts over the whole log, so count is a total since start, not the occurrences
    // that appear after this call.
    while (CountInLog(needle) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<std::string> RefusedStart(const boost::filesystem::path& deployment,
                                        const boost::filesystem::path& logDirectory,
                                        const std::vector<std::string>& arguments)
{
    try {
        // A server that does come up is destroyed again when the try block ends.
        ServerProcess server(deployment, logDirectory, arguments);
    } catch (const std::runtime_error& error) {
        // The error carries the log of a server that did not come up.
        return std::string(error.what());
    }
    return std::nullopt;
}

CheckRun RunServerCheck(const boost::filesystem::path& deployment, const std::vector<std::string>& arguments,
                        const boost::filesystem::path& outputFile)
{
    ChildProcess::Options options;
    options.arguments = {"--check"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.arguments.push_back(deployment.string());
    options.stdoutPath = outputFile.string();
    ChildProcess check(AUS_SERVER_PROGRAM, options);
    const auto status = check.Wait(std::chrono::seconds(20));
    // An empty status means the check was still running after 20 s.
    if (!status) {
        throw std::runtime_error("aus-server --check did not end within 20 s");
    }
    return CheckRun{*status, ReadFile(outputFile)};
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    // Raises the limit only when the soft limit is below the hard one. A failing getrlimit or
    // setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace testsupport

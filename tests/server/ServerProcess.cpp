/*
 * Runs the real aus-server as a child process and treats it as ready once its first stdout line
 * has been read and parsed into a port. The child's stderr goes to a log file, which Log,
 * CountInLog and WaitForLog reread from disk on every call, so they see whatever the server has
 * written so far. Once the child is reaped, its pid is set to -1, and from then on Signal and the
 * destructor do nothing. RunServerCheck instead runs a one-shot --check through ChildProcess and
 * collects its stdout from a file.
 */
#include "server/ServerProcess.hpp"

#include "support/ChildProcess.hpp"
#include "support/Files.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace servertest {

namespace {

// Each search resumes past the previous match, so matches never overlap: "aa" in "aaa" counts
// once.
std::size_t CountOccurrences(const std::string& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Reads one byte at a time, so nothing after the newline is taken from the pipe. The line is
// returned without its '\n'.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("aus-server printed no listening line in time; got \"" + line + "\"");
        }
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
            // A poll timeout or EINTR loops back, and the deadline check above then ends the wait.
            continue;
        }
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) {
            throw std::runtime_error("aus-server closed stdout before its listening line; got \"" + line +
                                     "\"");
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

} // namespace

ServerProcess::ServerProcess(const boost::filesystem::path& deploymentDir,
                             const std::vector<std::string>& arguments,
                             const boost::filesystem::path& logFile)
    : logFile(logFile)
{
    // The caller's arguments come first, then the fixed ones, and the deployment last. Port 0
    // makes the kernel pick a free port, which is learned from the listening line.
    std::vector<std::string> words{AUS_SERVER_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (const char* fixed : {"--bind", "127.0.0.1", "--port", "0"}) {
        words.emplace_back(fixed);
    }
    words.push_back(deploymentDir.string());
    std::vector<char*> argv;
    for (auto& word : words) {
        // argv points into the strings in words, which stay alive through execv.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe for aus-server's stdout failed");
    }
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        throw std::runtime_error("open " + logFile.string() + " failed");
    }
    // The pid is taken before fork so the child can tell that the parent died before prctl took
    // effect; in that case PDEATHSIG would never fire, so the child exits with 126.
    const pid_t parent = ::getpid();
    child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(log);
    // Closing the parent's write end above is what lets ReadLine see EOF if the child exits early.
    // On a fork failure, the read end is closed as well.
    if (child < 0) {
        ::close(out[0]);
        throw std::runtime_error("fork failed");
    }
    try {
        listeningLine = ReadLine(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
    } catch (const std::exception& error) {
        ::close(out[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child is already reaped, so -1 stops the destructor from killing or waiting on it
        // again.
        child = -1;
        throw std::runtime_error(std::string(error.what()) + "; log: " + Log());
    }
    ::close(out[0]);
    const auto colon = listeningLine.rfind(':');
    if (listeningLine.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        throw std::runtime_error("unexpected first line from aus-server: " + listeningLine);
    }
    port = static_cast<std::uint16_t>(std::stoul(listeningLine.substr(colon + 1)));
}

ServerProcess::~ServerProcess()
{
    // SIGKILL and then waitpid, so no zombie is left behind.
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

void ServerProcess::Signal(int signal) const
{
    if (child > 0) {
        ::kill(child, signal);
    }
}

std::optional<int> ServerProcess::WaitForExit(Milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child > 0) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            child = -1;
            // A signal death maps to 128 + signal; for example, SIGTERM (15) gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(Milliseconds(10));
    }
    // Once the child has been reaped, every later call returns nothing.
    return std::nullopt;
}

std::string ServerProcess::Log() const
{
    // The whole file is reread on each call; an unreadable file yields an empty string.
    std::ifstream in(logFile.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t ServerProcess::CountInLog(std::string_view needle) const
{
    return CountOccurrences(Log(), needle);
}

bool ServerProcess::WaitForLog(std::string_view needle, Milliseconds timeout, std::size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The log is reread every 10 ms until `count` matches appear or the deadline passes.
        if (CountOccurrences(Log(), needle) >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Milliseconds(10));
    }
}

CheckRun RunServerCheck(const boost::filesystem::path& deploymentDir,
                        const std::vector<std::string>& arguments, const boost::filesystem::path& outputFile)
{
    testsupport::ChildProcess::Options options;
    // The order is --check, then the caller's arguments, then the deployment; stdout goes to
    // outputFile, which is read after the child ends.
    options.arguments = {"--check"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.arguments.push_back(deploymentDir.string());
    options.stdoutPath = outputFile.string();
    testsupport::ChildProcess check(AUS_SERVER_PATH, options);
    const auto status = check.Wait(std::chrono::seconds(20));
    if (!status) {
        throw std::runtime_error("aus-server --check did not end within 20 s");
    }
    return CheckRun{*status, testsupport::ReadFile(outputFile)};
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    // Only the soft limit is raised, and a failure is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace servertest

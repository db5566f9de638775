/*
 * Starts a child with posix_spawn, giving it its arguments, a merged environment and an optional
 * working directory; stdin comes from /dev/null and stdout and stderr are appended to files.
 * Running reaps the child with a non-blocking waitpid and caches the decoded status. Wait, Signal
 * and the destructor all go through Running, so the pid is reaped only once and is not signalled
 * after that. The destructor kills and reaps a child that is still running. ReadFile and
 * WaitForText poll the files the child writes.
 */
#include "e2e/Process.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

// Starts from the parent's environ and skips entries with no '='. An empty value removes the name,
// so {"DISPLAY", ""} drops DISPLAY. The map also sorts the result by name.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& changes)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers point into the strings and end with the nullptr that argv and envp need. The
// strings must stay alive and unchanged until the spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A normal exit with 3 gives 3; death by SIGKILL (9) gives 137.
int DecodeStatus(int raw)
{
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

} // namespace

Process::Process(const std::string& program, const Options& options)
{
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    auto environment = MergedEnvironment(options.environment);
    auto argv = Pointers(arguments);
    auto envp = Pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.workingDirectory.empty()) {
        // A glibc extension: the child changes directory before exec, so relative paths resolve
        // there.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    const std::string out = options.stdoutPath.empty() ? "/dev/null" : options.stdoutPath;
    const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
    // Stdin comes from /dev/null, so the child never waits on the terminal. Both outputs are
    // opened with O_APPEND, so when the two paths are the same the writes interleave rather than
    // overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(result).
    if (result != 0) {
        throw std::runtime_error("spawn " + program + ": " + std::strerror(result));
    }
}

Process::~Process()
{
    if (Running()) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child so it does not stay a zombie.
        Wait(std::chrono::seconds(10));
    }
}

bool Process::Running()
{
    // Once a pid is reaped it may be reused; the cached status keeps waitpid and kill away from
    // it.
    if (status) {
        return false;
    }
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
        status = DecodeStatus(raw);
        return false;
    }
    return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks once even with a zero timeout, then polls every 10 ms.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

void Process::Signal(int signal)
{
    if (Running()) {
        ::kill(pid, signal);
    }
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which WaitForText relies on before
    // the child has written anything.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole file every 20 ms, so the text may arrive over several writes.
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace e2e

/*
 * Starts a program in a child process with a chosen argument list, environment changes, working
 * directory and output files, and keeps track of its end. The constructor builds argv and envp and
 * opens every descriptor plus a report pipe before fork, so the child only duplicates descriptors
 * and calls execve. A failed start comes back as an errno on the pipe and becomes an exception.
 * Running reaps without blocking and records the status, which Wait, Signal and the destructor
 * consult so a reaped child is never signalled or reaped again.
 */
#include "support/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Copies the current environment minus every name in changes, then appends the changed names that
// have a value; a nullopt value therefore removes the variable.
std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (!changes.contains(name)) {
            result.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The pointers point into strings, which must stay alive and unresized until execve; the trailing
// null ends the list.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void CloseAll(std::initializer_list<int> descriptors)
{
    for (const int descriptor : descriptors) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
}

struct ChildSetup
{
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;
    int input;
    int output;
    int errors;
    int report;
    pid_t parent;
};

// In the forked child: only calls that are safe after a fork of a threaded process.
[[noreturn]] void RunChild(const ChildSetup& setup)
{
    // The child dies with the thread that started it, so a crashed test leaves none behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then the signal would never come; a
    // different parent pid makes the child stop with 126.
    if (::getppid() != setup.parent) {
        ::_exit(126);
    }
    if (::dup2(setup.input, STDIN_FILENO) >= 0 && ::dup2(setup.output, STDOUT_FILENO) >= 0 &&
        ::dup2(setup.errors, STDERR_FILENO) >= 0 &&
        (setup.directory == nullptr || ::chdir(setup.directory) == 0)) {
        ::execve(setup.program, setup.argv, setup.envp);
    }
    // Reached only when dup2, chdir or execve failed; the errno goes up the report pipe for the
    // constructor to throw.
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(setup.report, &error, sizeof error);
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const Options& options)
{
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = Environment(options.environment);
    auto argv = Pointers(arguments);
    auto envp = Pointers(environment);

    // Opened before the fork, so that the child only duplicates descriptors.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One file for both: one open file description, so the two never overwrite each other.
    const int errors =
        options.stderrPath == options.stdoutPath
            ? output
            : ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int report[2] = {-1, -1};
    if (input < 0 || output < 0 || errors < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseAll({input, output, errors, report[0], report[1]});
        throw std::runtime_error("spawn " + program + ": " + std::strerror(error));
    }
    const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
        RunChild(ChildSetup{program.c_str(), argv.data(), envp.data(), directory, input, output, errors,
                            report[1], parent});
    }
    const int forkError = errno;
    // The parent's copies are closed, errors only when it is a separate descriptor. Closing
    // report[1] here is needed, or the read below would never see end of file after a successful
    // exec.
    CloseAll({input, output, errors == output ? -1 : errors, report[1]});
    if (pid < 0) {
        ::close(report[0]);
        throw std::runtime_error("spawn " + program + ": " + std::strerror(forkError));
    }
    // The pipe closes on exec; bytes on it are the errno of a failed start.
    int childError = 0;
    // Gives 0 bytes at end of file when the exec succeeded and closed the pipe, or a full errno
    // when the start failed.
    const ssize_t got = ::read(report[0], &childError, sizeof childError);
    ::close(report[0]);
    if (got == sizeof childError) {
        ::waitpid(pid, nullptr, 0);
        status = 127;
        throw std::runtime_error("spawn " + program + ": " + std::strerror(childError));
    }
}

ChildProcess::~ChildProcess()
{
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool ChildProcess::Running()
{
    if (status) {
        return false;
    }
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
        // The exit code as given, or 128 plus the signal number for a killed child, so SIGKILL (9)
        // gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

void ChildProcess::Signal(int signal)
{
    // A child already reaped is not signalled, since its pid may by then belong to another
    // process.
    if (!status) {
        kill(pid, signal);
    }
}

} // namespace testsupport

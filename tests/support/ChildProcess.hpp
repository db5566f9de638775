#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A program run with its output in files; killed and reaped if still running
// when the object goes. The kernel kills it too when the thread that started it
// ends, so a test that crashes leaves no program running; start it from the
// test's own thread.
class ChildProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;
        std::string workingDirectory;
        // Set in, or with nullopt removed from, the test's own environment.
        std::map<std::string, std::optional<std::string>> environment;
        std::string stdoutPath = "/dev/null";
        std::string stderrPath = "/dev/null";
    };

    ChildProcess(const std::string& program, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit code, 128 + the signal that ended it, or nullopt when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    pid_t Pid() const { return pid; }
    // Whether it still runs; reaps it once it has ended.
    bool Running();

private:
    pid_t pid = -1;
    std::optional<int> status;
};

} // namespace testsupport

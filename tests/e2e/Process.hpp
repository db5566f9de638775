#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// A child program with its output captured in files; killed when the object goes.
class Process
{
public:
    struct Options
    {
        std::vector<std::string> arguments;
        std::string workingDirectory;
        // Added to (or, with an empty value, removed from) the parent's environment.
        std::map<std::string, std::string> environment;
        std::string stdoutPath;
        std::string stderrPath;
    };

    Process(const std::string& program, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status (or 128 + signal); nullopt when it did not end in time.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    pid_t Pid() const { return pid; }
    bool Running();

private:
    pid_t pid = -1;
    std::optional<int> status;
};

std::string ReadFile(const std::string& path);

// Polls until the file holds `text` or the time is up.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

} // namespace e2e

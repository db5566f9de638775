#pragma once

// The launcher run in short slices between SIGSTOP and SIGCONT. While it stands
// still the watcher looks at its log, the installation tree and its open
// sockets; when a trigger sees the state it waits for, the launcher gets
// SIGKILL in exactly that state.

#include "e2e/Sandbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace faults {

namespace fs = boost::filesystem;

struct Sample
{
    std::chrono::milliseconds elapsed{0};
    std::string log;
    // Regular files below the installation root by relative name ('/'), with their sizes.
    std::map<std::string, std::uint64_t> files;
    // Inode of the root's Update.db; 0 when there is none.
    std::uint64_t cacheInode = 0;
    // TCP connections the launcher holds open.
    int tcpSockets = 0;

    bool Has(const std::string& name) const { return files.count(name) != 0; }
    bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Called on every sample; true means kill now. May keep state between calls.
using Trigger = std::function<bool(const Sample&)>;

enum class Outcome
{
    Killed,   // the trigger fired and the launcher died by SIGKILL
    Ended,    // the launcher ended by itself first
    TimedOut, // neither within the time; the launcher was killed
};

struct SteppedRun
{
    Outcome outcome = Outcome::TimedOut;
    std::string log;
};

class SteppedLauncher
{
public:
    // How long the launcher runs between two looks.
    static constexpr std::chrono::microseconds Slice{1000};

    explicit SteppedLauncher(e2e::Sandbox& sandbox);

    SteppedRun RunUntil(const Trigger& trigger, std::chrono::milliseconds timeout,
                        const e2e::Sandbox::RunOptions& options = {});

private:
    Sample Look(pid_t pid, const fs::path& logPath, std::chrono::steady_clock::time_point started) const;

    e2e::Sandbox& sandbox;
};

} // namespace faults

#pragma once

#include "support/ChildProcess.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = boost::filesystem;

using Process = testsupport::ChildProcess;
using testsupport::Differences;
using testsupport::PatternText;
using testsupport::ReadFile;
using testsupport::ServerProcess;
using testsupport::TreeOf;
using testsupport::WaitForText;
using testsupport::WriteFile;

struct LauncherRun
{
    std::optional<int> exitCode; // nullopt: did not end in time and was killed
    std::string log;
};

// A temporary installation root with its bin/ working directory and a
// deployment beside it; removed when the object goes.
class Sandbox
{
public:
    Sandbox();

    const fs::path& Directory() const { return folder.Path(); }
    const fs::path& Deployment() const { return deployment; }
    const fs::path& Root() const { return root; }
    const fs::path& Bin() const { return bin; }

    // Puts the game stand-in into bin/ as "dEveve.exe".
    void InstallGameStandIn();
    void WriteSettings(std::uint16_t port, const std::string& host = "127.0.0.1");

    struct RunOptions
    {
        std::vector<std::string> arguments;
        std::chrono::milliseconds timeout{60000};
        // When the log shows this text, the launcher gets SIGTERM (the user closes it).
        std::string terminateOn;
        std::string program; // defaults to the built launcher
        // Added to the launcher's environment.
        std::map<std::string, std::string> environment;
    };
    LauncherRun RunLauncher(const RunOptions& options);
    LauncherRun RunLauncher() { return RunLauncher(RunOptions{}); }

    // The launcher started as RunLauncher starts it (arguments and program
    // from the options), left running for the caller to watch or stop.
    struct StartedLauncher
    {
        std::unique_ptr<Process> process;
        fs::path logPath;
    };
    StartedLauncher StartLauncher(const RunOptions& options);

    // Lines "arg ..." the stand-in recorded, in order; empty when it never ran.
    std::vector<std::string> GameArguments() const;
    bool GameStarted() const;

    // Files of the deployment that the server lists (everything but its cache).
    std::map<std::string, std::string> DeploymentFiles() const;
    // Files below the root, without the launcher's own cache, its record of
    // downloads and bin/ extras.
    std::map<std::string, std::string> InstalledFiles() const;

private:
    testsupport::TempFolder folder;
    fs::path deployment;
    fs::path root;
    fs::path bin;
    int runCount = 0;
};

std::string LaunchToken();

// A loopback port that nobody listens on (taken free, then let go).
std::uint16_t UnusedPort();

} // namespace e2e

#include "e2e/Sandbox.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

namespace {

// Splits on '\n'; a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string LaunchToken()
{
    // The macro is set at build time.
    return AUS_LAUNCH_TOKEN;
}

// Binding port 0 lets the kernel pick a free port, getsockname reads which one it picked, and
// closing the socket frees it again. Another process can therefore take the port before the caller
// does.
std::uint16_t UnusedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

Sandbox::Sandbox()
    : folder("aus-e2e"), deployment(folder.Path() / "deployment"), root(folder.Path() / "install"),
      bin(root / "bin")
{
    // Creating bin also creates the root above it.
    fs::create_directories(deployment);
    fs::create_directories(bin);
}

void Sandbox::InstallGameStandIn()
{
    fs::copy_file(AUS_STAND_IN_PROGRAM, bin / "dEveve.exe", fs::copy_options::overwrite_existing);
}

void Sandbox::WriteSettings(std::uint16_t port, const std::string& host)
{
    WriteFile(bin / "Settings.ini", "[AUS]\nhost=" + host + "\nport=" + std::to_string(port) + "\n");
}

Sandbox::StartedLauncher Sandbox::StartLauncher(const RunOptions& options)
{
    StartedLauncher started;
    // Each run gets its own log, launcher-1.log then launcher-2.log, so earlier logs stay
    // readable.
    started.logPath = Directory() / ("launcher-" + std::to_string(++runCount) + ".log");
    Process::Options processOptions;
    processOptions.arguments = options.arguments;
    processOptions.workingDirectory = bin.string();
    // Selects SDL's dummy video driver and gives DISPLAY no value.
    processOptions.environment = {{"SDL_VIDEODRIVER", "dummy"}, {"DISPLAY", std::nullopt}};
    // A map insert keeps the two entries above when the caller names the same key.
    processOptions.environment.insert(options.environment.begin(), options.environment.end());
    processOptions.stdoutPath = started.logPath.string();
    // Both streams go into one file, which the log checks search.
    processOptions.stderrPath = started.logPath.string();
    const std::string program = options.program.empty() ? AUS_LAUNCHER_PROGRAM : options.program;
    started.process = std::make_unique<Process>(program, processOptions);
    return started;
}

LauncherRun Sandbox::RunLauncher(const RunOptions& options)
{
    const auto started = StartLauncher(options);
    Process& launcher = *started.process;

    if (!options.terminateOn.empty()) {
        // WaitForText may use the whole timeout, and Wait below gets another full one, so a run
        // can take up to twice options.timeout. When the text never appears, no SIGTERM is sent.
        if (WaitForText(started.logPath.string(), options.terminateOn, options.timeout)) {
            launcher.Signal(SIGTERM);
        }
    }
    LauncherRun run;
    run.exitCode = launcher.Wait(options.timeout);
    if (!run.exitCode) {
        // A launcher that outlived the timeout is killed and reaped; exitCode stays nullopt.
        launcher.Signal(SIGKILL);
        launcher.Wait(std::chrono::seconds(10));
    }
    run.log = ReadFile(started.logPath.string());
    return run;
}

std::vector<std::string> Sandbox::GameArguments() const
{
    // The launcher does not wait for the game: give the stand-in time to finish its record.
    WaitForText((bin / "dEveve.record").string(), "end\n", std::chrono::seconds(10));
    std::vector<std::string> arguments;
    for (const auto& line : Lines(ReadFile((bin / "dEveve.record").string()))) {
        // A prefix test: rfind from position 0 matches only "arg " at the start of the line.
        if (line.rfind("arg ", 0) == 0) {
            arguments.push_back(line.substr(4));
        }
    }
    return arguments;
}

bool Sandbox::GameStarted() const
{
    return WaitForText((bin / "dEveve.record").string(), "end\n", std::chrono::seconds(1));
}

std::map<std::string, std::string> Sandbox::DeploymentFiles() const
{
    // The keys are relative paths with forward slashes, as the bin/ names erased below show.
    auto files = TreeOf(deployment);
    // The server's own caches, never served.
    for (const char* own : {"Update.db", "UpdateBlocks.db"}) {
        files.erase(own);
    }
    return files;
}

std::map<std::string, std::string> Sandbox::InstalledFiles() const
{
    auto files = TreeOf(root);
    // The launcher's own cache and its record of downloads are left out of the comparison.
    files.erase("Update.db");
    files.erase("Downloads.db");
    for (const char* own : {"bin/Settings.ini", "bin/dEveve.record"}) {
        files.erase(own);
    }
    return files;
}

} // namespace e2e

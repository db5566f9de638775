#include "peer/PeerRun.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

namespace peer {

namespace {

using Clock = std::chrono::steady_clock;

// The launcher shows its message this long before the game starts.
constexpr std::chrono::seconds MessageWait{20};
constexpr std::string_view StatusPrefix = "Status: ";

// Downloads left beside the files by a run that stopped: the next run deals with them.
Tree WithoutDownloads(Tree tree)
{
    std::erase_if(tree, [](const auto& file) { return file.first.ends_with(".upd"); });
    return tree;
}

// The names that differ between the trees; past the first few, how many more.
std::vector<std::string> FirstDifferences(const Tree& actual, const Tree& expected)
{
    constexpr std::size_t Shown = 8;
    auto names = e2e::Differences(actual, expected);
    if (names.size() > Shown) {
        const std::size_t more = names.size() - Shown;
        names.resize(Shown);
        names.push_back("and " + std::to_string(more) + " more");
    }
    return names;
}

// Runs the launcher until it ends or `limit` passes. With Stop::OnError, a
// launcher that shows the error message is closed at once, as a user would,
// instead of sitting out its wait.
enum class Stop
{
    OnError,
    Never,
};

e2e::LauncherRun Run(e2e::Sandbox& sandbox, Stop stop, std::chrono::seconds limit)
{
    const auto started = sandbox.StartLauncher({});
    auto& launcher = *started.process;
    const auto deadline = Clock::now() + limit;
    e2e::LauncherRun run;
    bool stopped = false;
    while (!run.exitCode && Clock::now() < deadline) {
        run.exitCode = launcher.Wait(std::chrono::milliseconds(100));
        if (!run.exitCode && !stopped && stop == Stop::OnError &&
            e2e::ReadFile(started.logPath).find("Status: " + Error) != std::string::npos) {
            launcher.Signal(SIGTERM);
            stopped = true;
        }
    }
    if (!run.exitCode) {
        launcher.Signal(SIGKILL);
        launcher.Wait(std::chrono::seconds(10));
    }
    run.log = e2e::ReadFile(started.logPath);
    return run;
}

} // namespace

std::string PathOf(const std::string& name)
{
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

Tree UpdatedTree(const Tree& before, const Deployment& deployment)
{
    Tree after = before;
    for (const auto& file : deployment) {
        const std::string path = PathOf(file.name);
        const auto installed = before.find(path);
        const bool present = installed != before.end();
        if (present && installed->second == file.bytes) {
            continue;
        }
        if (present) {
            after[path + ".$$$"] = installed->second;
        }
        if (file.required) {
            after[path] = file.bytes;
        } else {
            // An optional file is never downloaded; a differing copy goes aside.
            after.erase(path);
        }
    }
    return after;
}

std::vector<std::string> StatusLines(const std::string& log)
{
    std::vector<std::string> statuses;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(StatusPrefix);
        if (at != std::string::npos) {
            statuses.push_back(line.substr(at + StatusPrefix.size()));
        }
    }
    return statuses;
}

void Prepare(e2e::Sandbox& sandbox, const Tree& installed, std::uint16_t port)
{
    sandbox.InstallGameStandIn();
    for (const auto& [path, bytes] : installed) {
        e2e::WriteFile(sandbox.Root() / path, bytes);
    }
    sandbox.WriteSettings(port);
}

void RunAndExpect(e2e::Sandbox& sandbox, const Deployment& deployment, const Expected& expected)
{
    const Tree before = sandbox.InstalledFiles();
    const bool waits = expected.message == Message::ThenWait;
    const auto bound = waits ? expected.within + MessageWait : expected.within;
    const auto started = Clock::now();
    // Twice the bound: a run that overstays is still seen to end, and shows where it stood.
    const auto run = Run(sandbox, waits ? Stop::Never : Stop::OnError, 2 * bound);
    const auto took = Clock::now() - started;

    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(StatusLines(run.log), expected.statuses) << run.log;
    EXPECT_LT(took, bound) << run.log;
    if (waits) {
        EXPECT_GE(took, MessageWait - std::chrono::seconds(1)) << "no message wait: " << run.log;
    }
    EXPECT_EQ(sandbox.GameArguments(), (std::vector<std::string>{"--lg", e2e::LaunchToken()})) << run.log;

    if (expected.installs == Installs::Everything) {
        EXPECT_EQ(FirstDifferences(sandbox.InstalledFiles(), UpdatedTree(before, deployment)),
                  std::vector<std::string>{})
            << run.log;
    } else {
        EXPECT_EQ(FirstDifferences(WithoutDownloads(sandbox.InstalledFiles()), before),
                  std::vector<std::string>{})
            << run.log;
    }
}

void ExpectOnlyTheThreeMessages(const PlainServer& server)
{
    ASSERT_TRUE(server.WaitUntilIdle(std::chrono::seconds(10))) << "the launcher left a connection open";
    const auto connections = server.Connections();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].unknown, std::vector<std::string>{}) << "connection " << i;
    }
    EXPECT_EQ(server.Failures(), std::vector<std::string>{});
}

void ExpectASlowLinkToEndWithTheGame(std::size_t listBytes, std::chrono::seconds silence)
{
    constexpr std::uint64_t BytesPerSecond = 2000;
    // Long names, as deep game data has them, so that the list is long for
    // the files it names; each entry takes its name and 51 bytes.
    constexpr std::size_t NameSize = 200;
    Deployment deployment;
    for (std::size_t listed = 4; listed < listBytes; listed += NameSize + 51) {
        const std::string number = std::to_string(deployment.size());
        std::string name = "assets\\region_" + number + "\\texture_" + number + "_";
        name.resize(NameSize - 4, 'x');
        deployment.push_back({name + ".dds", e2e::PatternText(16, static_cast<std::uint32_t>(listed))});
    }
    e2e::Sandbox sandbox;
    PlainServer server(deployment, {.listDelay = silence, .bytesPerSecond = BytesPerSecond});
    Prepare(sandbox, {}, server.Port());

    const auto listTime = std::chrono::seconds(listBytes / BytesPerSecond);
    RunAndExpect(sandbox, deployment,
                 {{Checking, Downloading, Installing},
                  Installs::Everything,
                  Message::None,
                  silence + listTime + std::chrono::seconds(30)});

    ExpectOnlyTheThreeMessages(server);
}

} // namespace peer

// A fleet on the loopback: three aus-servers behind HAProxy in TCP mode and a
// hundred terminals that run the launcher's update worker at once. They all
// converge to the release byte for byte, also when a server dies in the
// middle, and a release rolled across the servers one by one never leaves a
// terminal with a mix of two releases.
#include "e2e/Sandbox.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fleet {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;

constexpr int Terminals = 100;
constexpr int Servers = 3;
const std::string StatusError = "Status: An error has occurred";
const std::string LostConnection = "lost its connection";

// Files of one release: small ones, one of exactly 2 MiB (a whole-file job)
// and one of three parts. Each release has other bytes and sizes, and release
// 2 adds a file whose name sorts first, so that a file's number names another
// file in the next release.
void WriteRelease(const fs::path& directory, std::uint32_t version)
{
    const std::uint32_t seed = 1000 * version;
    for (std::uint32_t k = 0; k < 12; ++k) {
        e2e::WriteFile(directory / "data" / ("file" + std::to_string(k) + ".dat"),
                       e2e::PatternText(20000 + 7919 * k + 13 * version, seed + k));
    }
    if (version == 0) {
        return;
    }
    e2e::WriteFile(directory / "data" / "mid.bin", e2e::PatternText(2 * 1024 * 1024, seed + 50));
    e2e::WriteFile(directory / "data" / "big.bin", e2e::PatternText(5 * 1024 * 1024 + version, seed + 51));
    if (version == 2) {
        e2e::WriteFile(directory / "data" / "added.txt", "new in release 2\n");
    }
}

// A tree as the terminal sees it: without the caches and the download and
// leftover names that a finished run may leave.
Tree Installed(const fs::path& root)
{
    auto files = e2e::TreeOf(root);
    std::erase_if(files, [](const auto& file) {
        const std::string& name = file.first;
        return name == "Update.db" || name == "Release.db" || name == "Downloads.db" ||
               name.ends_with(".upd") || name.ends_with(".$$$");
    });
    return files;
}

std::string FindProgram(const std::string& name)
{
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// A port nobody listens on now, for HAProxy's front, which cannot pick its own.
std::uint16_t FreePort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socket);
        throw std::runtime_error("no free port");
    }
    ::close(socket);
    return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(socket);
    return connected;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Fleet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        haproxy = FindProgram("haproxy");
        ASSERT_FALSE(haproxy.empty()) << "haproxy not found: scripts/install-deps installs it";
        directory = fs::temp_directory_path() / fs::unique_path("aus-fleet-%%%%-%%%%-%%%%");
        for (std::uint32_t version = 0; version <= 2; ++version) {
            WriteRelease(directory / "releases" / std::to_string(version), version);
            releases.push_back(Installed(directory / "releases" / std::to_string(version)));
        }
    }

    void TearDown() override
    {
        terminals.clear();
        proxy.reset();
        servers.clear();
        boost::system::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // Each server has a copy of release 1 and of release 2, as rsync would
    // leave them, and serves the one its "current" link names.
    void StartServers()
    {
        for (int i = 1; i <= Servers; ++i) {
            const fs::path home = directory / ("server" + std::to_string(i));
            for (const char* version : {"1", "2"}) {
                fs::create_directories(home / "releases");
                CopyTree(directory / "releases" / version, home / "releases" / version);
            }
            fs::create_directory_symlink("releases/1", home / "current");
            servers.push_back(std::make_unique<e2e::ServerProcess>(
                home / "current", directory,
                // Every terminal of the test has the address 127.0.0.1.
                std::vector<std::string>{"--proxy-from", "127.0.0.1", "--max-connections-per-peer",
                                         "100000"}));
        }
        // The operators' configuration, with one server line per server as its comments say.
        std::string config = e2e::ReadFile(AUS_HAPROXY_TEMPLATE);
        const auto line = config.find("    server aus1 ");
        ASSERT_NE(line, std::string::npos);
        const std::string first = config.substr(line, config.find('\n', line) + 1 - line);
        std::string more;
        for (int i = 2; i <= Servers; ++i) {
            std::string copy = first;
            Replace(copy, "aus1", "aus" + std::to_string(i));
            Replace(copy, "AUS_SERVER_1", "AUS_SERVER_" + std::to_string(i));
            more += copy;
        }
        config.insert(line + first.size(), more);
        const fs::path configPath = directory / "haproxy.cfg";
        e2e::WriteFile(configPath, config);
        frontPort = FreePort();
        e2e::Process::Options options;
        options.arguments = {"-db", "-f", configPath.string()};
        options.environment = {{"AUS_HAPROXY_BIND", "127.0.0.1:" + std::to_string(frontPort)},
                               {"AUS_CHECK_INTERVAL", "500ms"}};
        for (int i = 1; i <= Servers; ++i) {
            options.environment["AUS_SERVER_" + std::to_string(i)] =
                "127.0.0.1:" + std::to_string(servers[i - 1]->Port());
        }
        options.stdoutPath = (directory / "haproxy.log").string();
        options.stderrPath = options.stdoutPath;
        proxy = std::make_unique<e2e::Process>(haproxy, options);
        ASSERT_TRUE(WaitUntil([&] { return Accepts(frontPort); }, 10s))
            << e2e::ReadFile((directory / "haproxy.log").string());
    }

    // Installation roots holding release `version` (0: the old one, on every terminal).
    void MakeTerminals(std::uint32_t version)
    {
        for (int k = 0; k < Terminals; ++k) {
            const fs::path root = Root(k);
            CopyTree(directory / "releases" / std::to_string(version), root);
        }
    }

    fs::path Root(int k) const { return directory / ("terminal" + std::to_string(k)); }
    std::string Log(int k, std::uint32_t round) const
    {
        return e2e::ReadFile(
            (directory / ("terminal" + std::to_string(k) + "-" + std::to_string(round) + ".err")).string());
    }
    std::string Output(int k, std::uint32_t round) const
    {
        return e2e::ReadFile(
            (directory / ("terminal" + std::to_string(k) + "-" + std::to_string(round) + ".out")).string());
    }

    // Starts every terminal at once against the balancer.
    void StartTerminals(std::uint32_t round)
    {
        terminals.clear();
        for (int k = 0; k < Terminals; ++k) {
            e2e::Process::Options options;
            options.arguments = {Root(k).string(), "127.0.0.1", std::to_string(frontPort)};
            const std::string name = "terminal" + std::to_string(k) + "-" + std::to_string(round);
            options.stdoutPath = (directory / (name + ".out")).string();
            options.stderrPath = (directory / (name + ".err")).string();
            terminals.push_back(std::make_unique<e2e::Process>(AUS_FLEET_TERMINAL, options));
        }
    }

    // Waits for every terminal (bounded); each must end by itself with 0.
    void WaitForTerminals(std::uint32_t round)
    {
        const auto end = Clock::now() + 90s;
        for (int k = 0; k < Terminals; ++k) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            const auto code = terminals[k]->Wait(std::max(left, std::chrono::milliseconds(1)));
            EXPECT_EQ(code, std::optional<int>(0)) << "terminal " << k << ": " << Log(k, round);
        }
    }

    // Every terminal has begun to download (or is done already).
    // Running terminals that have a download under way, and whether every
    // running terminal has one.
    std::pair<int, bool> Downloading()
    {
        int downloading = 0;
        bool all = true;
        for (int k = 0; k < Terminals; ++k) {
            if (!terminals[k]->Running()) {
                continue;
            }
            bool found = false;
            boost::system::error_code error;
            for (fs::recursive_directory_iterator it(Root(k), error), end; !error && it != end;
                 it.increment(error)) {
                if (it->path().extension() == ".upd") {
                    found = true;
                    break;
                }
            }
            downloading += found ? 1 : 0;
            all = all && found;
        }
        return {downloading, all};
    }

    bool AllDownloading() { return Downloading().second; }

    int StillRunning()
    {
        int running = 0;
        for (auto& terminal : terminals) {
            running += terminal->Running() ? 1 : 0;
        }
        return running;
    }

    // Every terminal converged to `version` in `round`: started the game
    // without an error, with exactly that release's files.
    void ExpectAllOn(std::uint32_t version, std::uint32_t round)
    {
        for (int k = 0; k < Terminals; ++k) {
            SCOPED_TRACE("terminal " + std::to_string(k));
            EXPECT_NE(Output(k, round).find("game started"), std::string::npos) << Log(k, round);
            EXPECT_EQ(Log(k, round).find(StatusError), std::string::npos) << Log(k, round);
            EXPECT_EQ(e2e::Differences(Installed(Root(k)), releases[version]), std::vector<std::string>{});
        }
    }

    int CountLogged(const std::string& text, std::uint32_t round) const
    {
        int count = 0;
        for (int k = 0; k < Terminals; ++k) {
            count += Log(k, round).find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Points server `i` at release `version` as an operator does: a new link
    // renamed over "current", then SIGHUP; waits until it serves it.
    void Switch(int i, const std::string& version)
    {
        const fs::path home = directory / ("server" + std::to_string(i + 1));
        fs::create_directory_symlink("releases/" + version, home / "current.new");
        fs::rename(home / "current.new", home / "current");
        servers[i]->Signal(SIGHUP);
        const std::string served = "snapshot of " + fs::canonical(home / "releases" / version).string();
        ASSERT_TRUE(WaitUntil([&] { return servers[i]->Log().find(served) != std::string::npos; }, 20s))
            << servers[i]->Log();
    }

    static void CopyTree(const fs::path& from, const fs::path& to)
    {
        for (const auto& [name, bytes] : e2e::TreeOf(from)) {
            if (name != "Update.db") {
                e2e::WriteFile(to / name, bytes);
            }
        }
    }

    static void Replace(std::string& text, const std::string& what, const std::string& with)
    {
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
            text.replace(at, what.size(), with);
        }
    }

    std::string haproxy;
    fs::path directory;
    std::vector<Tree> releases;
    std::vector<std::unique_ptr<e2e::ServerProcess>> servers;
    std::unique_ptr<e2e::Process> proxy;
    std::uint16_t frontPort = 0;
    std::vector<std::unique_ptr<e2e::Process>> terminals;
};

TEST_F(Fleet, AHundredTerminalsConvergeThroughTheBalancer)
{
    StartServers();
    MakeTerminals(0);
    StartTerminals(1);
    WaitForTerminals(1);
    ExpectAllOn(1, 1);
}

// SIGKILL takes one server away while every terminal downloads: the lost
// connections are tried again, the balancer sends them to the two others, and
// every terminal still converges in the same run.
TEST_F(Fleet, EveryTerminalConvergesWhenAServerDiesInTheMiddle)
{
    StartServers();
    MakeTerminals(0);
    StartTerminals(1);
    // Not until every terminal downloads: the first ones may have finished by
    // then, and with them every transfer from the server about to die.
    ASSERT_TRUE(WaitUntil([&] { return Downloading().first >= Terminals / 10; }, 60s));
    ASSERT_GT(StillRunning(), 0) << "every terminal finished before the server died";
    servers[0]->Signal(SIGKILL);
    WaitForTerminals(1);

    EXPECT_GT(CountLogged(LostConnection, 1), 0) << "the server died after every transfer";
    ExpectAllOn(1, 1);
}

// Release 2 rolled across the servers one by one while the terminals update:
// a terminal may download from servers on two releases, but it installs one
// whole release or nothing; the next start takes all of them to release 2.
TEST_F(Fleet, ARollingReleaseLeavesEveryTerminalOnOneRelease)
{
    StartServers();
    MakeTerminals(0);
    StartTerminals(1);
    ASSERT_TRUE(WaitUntil([&] { return AllDownloading(); }, 60s));
    for (int i = 0; i < Servers; ++i) {
        Switch(i, "2");
    }
    WaitForTerminals(1);

    std::map<std::uint32_t, int> onRelease;
    for (int k = 0; k < Terminals; ++k) {
        const auto installed = Installed(Root(k));
        int matched = -1;
        for (std::uint32_t version = 0; version <= 2; ++version) {
            matched = installed == releases[version] ? static_cast<int>(version) : matched;
        }
        EXPECT_NE(matched, -1) << "terminal " << k << " holds a mix of releases\n" << Log(k, 1);
        ++onRelease[static_cast<std::uint32_t>(matched)];
    }
    std::printf("after the roll: %d on release 0, %d on 1, %d on 2\n", onRelease[0], onRelease[1],
                onRelease[2]);

    StartTerminals(2);
    WaitForTerminals(2);
    ExpectAllOn(2, 2);
}

} // namespace
} // namespace fleet

// The real launcher.exe, headless, against a server that knows only the three
// messages: every outcome of an update ends as with any server, and the
// launcher uses nothing that this server never announced.
#include "peer/PeerRun.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace peer {
namespace {

using namespace std::chrono_literals;
using e2e::PatternText;

const std::size_t PartSize = 2 * 1024 * 1024;
const std::string StandIn = e2e::ReadFile(AUS_STAND_IN_PROGRAM);

// Version 1 of a small game, as installed.
Tree VersionOne()
{
    return {{"readme.txt", "version 1\n"},
            {"data/levels/one.lvl", PatternText(5000, 3)},
            {"data/big.bin", PatternText(PartSize + 4099, 2)},
            {"options.cfg", "volume=10\n"}};
}

// Version 2 as served: a changed level, a large file changed in its second
// part, new files (one empty, one in new folders), an optional file that
// differs from the installed one and one that is not installed.
Deployment VersionTwo()
{
    std::string big = PatternText(PartSize + 4099, 2);
    big[PartSize + 7] ^= 0x5A;
    return {{"readme.txt", "version 1\n"},
            {"data\\levels\\one.lvl", PatternText(5200, 13)},
            {"data\\big.bin", big},
            {"newdir\\sub\\new.txt", "brand new\n"},
            {"game.dat", PatternText(3000, 5)},
            {"empty.dat", ""},
            {"options.cfg", "volume=11\n", false},
            {"extra.cfg", "extra=1\n", false}};
}

Deployment AsInstalled(const Tree& tree)
{
    Deployment deployment;
    for (const auto& [path, bytes] : tree) {
        std::string name = path;
        std::replace(name.begin(), name.end(), '/', '\\');
        deployment.push_back({name, bytes, path != "options.cfg"});
    }
    deployment.push_back({"bin\\dEveve.exe", StandIn});
    return deployment;
}

// Whether anything listens on the launcher's port.
enum class Server
{
    Listening,
    Absent,
};

struct OutcomeCase
{
    const char* name;
    Deployment deployment;
    PlainServer::Options options;
    Server server;
    Expected expected;
    // Whether the launcher gets as far as asking for files.
    bool downloads;
};

void PrintTo(const OutcomeCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<OutcomeCase> OutcomeCases()
{
    Deployment withdrawn = {{"game.dat", PatternText(3000, 5)}, {"levels\\two.lvl", "two", true, true}};
    return {
        {"UpToDate",
         AsInstalled(VersionOne()),
         {},
         Server::Listening,
         {{Checking}, Installs::Nothing},
         false},
        {"Updated", VersionTwo(), {}, Server::Listening, {{Checking, Downloading, Installing}}, true},
        {"ListWithoutTheReplyFlag",
         VersionTwo(),
         {.mode = PlainServer::Mode::ListWithoutReplyFlag},
         Server::Listening,
         {{Checking, Error}, Installs::Nothing, Message::ThenWait},
         false},
        {"DownloadRefused",
         withdrawn,
         {},
         Server::Listening,
         {{Checking, Downloading, Error}, Installs::Nothing, Message::ThenWait},
         true},
        {"NoServerListening",
         VersionTwo(),
         {},
         Server::Absent,
         {{Checking, NoConnection}, Installs::Nothing, Message::ThenWait},
         false},
    };
}

class Outcome : public ::testing::TestWithParam<OutcomeCase>
{
};

TEST_P(Outcome, EndsAsWithAnyServer)
{
    const OutcomeCase& c = GetParam();
    e2e::Sandbox sandbox;
    std::unique_ptr<PlainServer> server;
    if (c.server == Server::Listening) {
        server = std::make_unique<PlainServer>(c.deployment, c.options);
    }
    Prepare(sandbox, VersionOne(), server ? server->Port() : e2e::UnusedPort());

    RunAndExpect(sandbox, c.deployment, c.expected);

    if (server) {
        ExpectOnlyTheThreeMessages(*server);
        EXPECT_EQ(server->DownloadRequests() > 0, c.downloads);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainPeer, Outcome, ::testing::ValuesIn(OutcomeCases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return std::string(info.param.name);
                         });

// Many small files, so that a launcher that asks ahead of the replies would
// do it on every connection.
TEST(PlainPeer, GetsOneDownloadRequestAtATime)
{
    Deployment deployment;
    for (int i = 0; i < 150; ++i) {
        deployment.push_back({"data\\" + std::to_string(i) + ".bin", PatternText(1024 + 20 * i, 100 + i)});
    }
    e2e::Sandbox sandbox;
    PlainServer server(deployment);
    Prepare(sandbox, {}, server.Port());

    RunAndExpect(sandbox, deployment, {{Checking, Downloading, Installing}});

    ExpectOnlyTheThreeMessages(server);
    EXPECT_EQ(server.DownloadRequests(), deployment.size());
    const auto connections = server.Connections();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].requestsAhead, 0u)
            << "connection " << i << " of " << connections.size() << " asked ahead of the replies in "
            << connections[i].requestsAhead << " of its " << connections[i].downloadRequests << " downloads";
    }
}

// The server sends each part from its offset to the end of the file: the
// launcher keeps what it asked for and drops the rest of that reply.
TEST(PlainPeer, TakesOnlyTheRangeItAskedForFromAServerThatSendsMore)
{
    const Deployment deployment{{"data\\large.bin", PatternText(3 * 1024 * 1024, 9)},
                                {"readme.txt", "version 2\n"}};
    e2e::Sandbox sandbox;
    PlainServer server(deployment, {.mode = PlainServer::Mode::OverSend});
    Prepare(sandbox, {{"readme.txt", "version 1\n"}}, server.Port());

    RunAndExpect(sandbox, deployment, {{Checking, Downloading, Installing}});

    ExpectOnlyTheThreeMessages(server);
    // The first part got the whole file: the server did send more than asked.
    EXPECT_GT(server.DataBytesSent(), deployment[0].bytes.size() + deployment[1].bytes.size());
}

// A list of about 40 kB at 2000 bytes a second: 20 s of a reply that keeps coming.
TEST(PlainPeer, WaitsForAListThatComesSlowly)
{
    ExpectASlowLinkToEndWithTheGame(40000, 0s);
}

} // namespace
} // namespace peer

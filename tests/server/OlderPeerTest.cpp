// Block digests and the peers that know nothing of them: a launcher that never
// asks gets the replies it always got, and a server told to offer none
// (--no-block-digests, on the command line or in its configuration file)
// answers as a server without them does.
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::PatternBytes;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

class OlderPeerTest : public ::testing::Test
{
protected:
    OlderPeerTest()
    {
        WriteFile(deployment / "big.bin", PatternBytes(3 * 1024 * 1024 + 99, 1));
        WriteFile(deployment / "data" / "small.txt", Bytes{'o', 'k', '\n'});
        WriteFile(deployment / "empty", Bytes{});
    }

    // The replies, packet by packet, to what a launcher that never asks for
    // block digests sends: the list, every file whole, a range, and refusals.
    std::vector<Bytes> OlderLauncherConversation(const std::vector<std::string>& serverArguments)
    {
        ServerProcess server(deployment, temp.Path(), serverArguments);
        RawConnection connection(server.Port());
        connection.SendHello();
        connection.Send(FileListRequestPacket());
        std::vector<Bytes> replies{connection.ReadPacket()};
        const std::vector<Bytes> downloads = {
            DownloadRequestPacket(0, 0, 0),     DownloadRequestPacket(1, 0, 0),
            DownloadRequestPacket(2, 0, 0),     DownloadRequestPacket(0, 1000, 70000),
            DownloadRequestPacket(60000, 0, 0), DownloadRequestPacket(0, ~0ull, 0),
        };
        for (const Bytes& request : downloads) {
            connection.Send(request);
            for (;;) {
                replies.push_back(connection.ReadPacket());
                const Bytes& reply = replies.back();
                const bool refused = reply.size() > 6 && reply[6] == 0;
                if (refused || reply == testsupport::DataReplyPrefix(0)) {
                    break;
                }
            }
        }
        return replies;
    }

    // The end of the connection after a block-digest request for the first file.
    std::string AnswerToBlockDigestRequest(const std::vector<std::string>& serverArguments)
    {
        ServerProcess server(deployment, temp.Path(), serverArguments);
        RawConnection connection(server.Port());
        connection.SendHello();
        connection.Send(FileListRequestPacket());
        const Bytes list = connection.ReadPacket();
        // The first entry's digest: after the header, count, index, name and size.
        const std::size_t nameLength = testsupport::ReadLittleEndian(list, 12, 4);
        const std::size_t digestAt = 6 + 4 + 2 + 4 + nameLength + 8 + 4;
        const Bytes digest(list.begin() + static_cast<std::ptrdiff_t>(digestAt),
                           list.begin() + static_cast<std::ptrdiff_t>(digestAt + 32));
        connection.Send(testsupport::BlockDigestsRequestPacket(0, digest, 0, 1));
        try {
            const Bytes reply = connection.ReadPacket(10s);
            return "a reply of kind " + std::to_string(reply[5]) + (reply[6] == 1 ? ", ok" : ", refused");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(server.WaitForLog("ended: ", 10s)) << server.Log();
        const std::string log = server.Log();
        const auto ended = log.find("ended: ");
        return ended == std::string::npos ? log : log.substr(ended, log.find('\n', ended) - ended);
    }

    std::string ConfigFile(const std::string& text)
    {
        const auto path = temp.Path() / "aus-server.conf";
        std::ofstream(path.string(), std::ios::binary) << text;
        return path.string();
    }

    TempFolder temp;
    boost::filesystem::path deployment = temp.Path() / "deploy";
};

// Every reply is byte for byte the reply of a server that offers no block
// digests; the file list only carries the offers after its last entry, where
// an older launcher reads nothing.
TEST_F(OlderPeerTest, ALauncherThatNeverAsksGetsTheRepliesItAlwaysGot)
{
    const auto offering = OlderLauncherConversation({});
    const auto plain = OlderLauncherConversation({"--no-block-digests"});
    ASSERT_EQ(offering.size(), plain.size());
    ASSERT_GT(offering.size(), 6u);
    for (std::size_t i = 1; i < offering.size(); ++i) {
        EXPECT_EQ(offering[i], plain[i]) << "reply " << i;
    }

    const testsupport::ExtensionRecord ahead{testsupport::RequestsAheadRecord,
                                             testsupport::RequestsAheadBytes(16)};
    const Bytes extensions = testsupport::ExtensionBlockBytes(
        {{testsupport::BlockDigestOfferRecord, testsupport::BlockDigestOfferBytes(4096, 1024)}, ahead});
    const Bytes plainExtensions = testsupport::ExtensionBlockBytes({ahead});
    const Bytes& list = offering.front();
    const Bytes& plainList = plain.front();
    // Three files, then the block.
    const std::size_t names =
        std::string("big.bin").size() + std::string("data\\small.txt").size() + std::string("empty").size();
    const auto entriesEnd = static_cast<std::ptrdiff_t>(6u + 4u + 3 * (2 + 4 + 8 + 4 + 32 + 1) + names);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(entriesEnd) + extensions.size());
    ASSERT_EQ(plainList.size(), static_cast<std::size_t>(entriesEnd) + plainExtensions.size());
    EXPECT_EQ(Bytes(list.begin() + 4, list.begin() + entriesEnd),
              Bytes(plainList.begin() + 4, plainList.begin() + entriesEnd));
    EXPECT_EQ(Bytes(list.begin() + entriesEnd, list.end()), extensions);
    EXPECT_EQ(Bytes(plainList.begin() + entriesEnd, plainList.end()), plainExtensions);
}

TEST_F(OlderPeerTest, AServerToldToOfferNoneAnswersABlockDigestRequestAsAnUnknownKind)
{
    EXPECT_EQ(AnswerToBlockDigestRequest({}), "a reply of kind 12, ok");
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"on the command line", {"--no-block-digests"}},
        {"in the configuration file", {"--config", ConfigFile("no-block-digests = true\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(AnswerToBlockDigestRequest(c.arguments),
                    ::testing::StartsWith("ended: malformed request: unknown kind 12"));
    }
}

} // namespace
} // namespace servertest

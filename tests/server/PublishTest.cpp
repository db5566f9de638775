/*
 * Checks how the server republishes a deployment that it serves through a symlink. The fixture
 * writes two releases with different files and a 24 MiB and a 12 MiB big.bin, points "current" at
 * the first, and starts the server on the link with a 20-second shutdown grace. While a download
 * series is under way, the tests switch or remove the link and send SIGHUP, or send SIGTERM. They
 * then check that the series ends with the bytes of the snapshot it began in, while later requests
 * see the current release.
 */
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Common/Requests.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace servertest {
namespace {

using testsupport::PatternBytes;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// At the default chunk of 32768 bytes, this size spans 768 chunk replies in one series.
constexpr std::size_t BigSize = 24 * 1024 * 1024;

// Reads the rest of a download series that has already begun.
Bytes ReadSeries(network::common::Client& client)
{
    // Each reply opens with a success flag, then a chunk. An empty chunk ends the series, so the
    // result is everything received before it.
    Bytes data;
    for (;;) {
        const auto reply = client.Receive();
        bool ok = false;
        *reply >> ok;
        if (!ok) {
            // A refusal partway means the series did not finish from one snapshot.
            throw std::runtime_error("refused mid-series");
        }
        const auto chunk = reply->ReadChunk();
        if (chunk.empty()) {
            return data;
        }
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
}

// Points `link` at `target` in one step, as an operator publishing a release would.
void SwitchSymlink(const boost::filesystem::path& link, const boost::filesystem::path& target)
{
    // The new link is made beside the old one and renamed over it. On POSIX the rename replaces
    // `link` atomically, so the server never finds the link missing. The sibling name must not
    // exist yet, or creating it throws.
    const auto next = link.parent_path() / "current.next";
    boost::filesystem::create_directory_symlink(target, next);
    boost::filesystem::rename(next, link);
}

class PublishTest : public ::testing::Test
{
protected:
    PublishTest()
    {
        // Both releases have a big.bin but of different sizes, so a mix of old and new bytes shows
        // in the total. Each of old.txt and new.txt exists in only one release.
        WriteFile(release1 / "big.bin", oldBig);
        WriteFile(release1 / "old.txt", Bytes{'o', 'l', 'd'});
        WriteFile(release2 / "big.bin", newBig);
        WriteFile(release2 / "new.txt", Bytes{'n', 'e', 'w'});
        boost::filesystem::create_directory_symlink(release1, current);
        // The server is emplaced last, after the link exists, and is given the link itself rather
        // than either release.
        server.emplace(current, temp.Path(), std::vector<std::string>{"--shutdown-grace", "20"});
    }

    // Makes a fresh folder under the temporary one for FetchList to use and returns its path.
    std::string Scratch(const char* name)
    {
        const auto path = temp.Path() / name;
        boost::filesystem::create_directories(path);
        return path.string();
    }

    // Declared first so it is built before the path members below that use it.
    TempFolder temp;
    boost::filesystem::path release1 = temp.Path() / "release-1";
    boost::filesystem::path release2 = temp.Path() / "release-2";
    boost::filesystem::path current = temp.Path() / "current";
    Bytes oldBig = PatternBytes(BigSize, 11);
    Bytes newBig = PatternBytes(BigSize / 2, 12);
    // Optional so the constructor can start the server only after the files and the link are in
    // place.
    std::optional<ServerProcess> server;
};

TEST_F(PublishTest, TransfersInFlightFinishFromTheirSnapshotAfterSighup)
{
    network::common::Client downloading("127.0.0.1", server->PortText());
    const FileList oldList = FetchList(downloading, Scratch("old"));
    // Offset 0 and length 0, the same form used below to fetch whole files.
    downloading.Send(network::common::MakeDownloadRequest(IndexOf(oldList, "big.bin"), 0, 0));
    // The series has begun: the first reply is in.
    const auto first = downloading.Receive();
    bool ok = false;
    *first >> ok;
    ASSERT_TRUE(ok);
    const auto firstChunk = first->ReadChunk();
    Bytes received(firstChunk.begin(), firstChunk.end());

    // The switch and the signal happen while the series is open, after its first chunk has
    // arrived.
    SwitchSymlink(current, release2);
    server->Signal(SIGHUP);
    // The server logs the resolved release path, hence canonical. Waiting for that line makes sure
    // the rescan is done before the rest of the series is read.
    ASSERT_TRUE(server->WaitForLog("snapshot of " + boost::filesystem::canonical(release2).string(), 20s))
        << server->Log();

    const Bytes rest = ReadSeries(downloading);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received.size(), oldBig.size());
    // Equal size and equal bytes show that the whole series came from release-1.
    EXPECT_TRUE(received == oldBig);

    // New requests, on old and new connections, see the new release.
    network::common::Client fresh("127.0.0.1", server->PortText());
    const FileList newList = FetchList(fresh, Scratch("new"));
    // The expected list is built locally from release-2, so names and digests can be compared
    // entry by entry.
    FileList expected(release2.string());
    expected.Rebuild(false, 0);
    ASSERT_EQ(newList.Entries().size(), expected.Entries().size());
    for (std::size_t i = 0; i < expected.Entries().size(); ++i) {
        EXPECT_EQ(newList.Entries()[i].name, expected.Entries()[i].name);
        EXPECT_EQ(newList.Entries()[i].digest, expected.Entries()[i].digest);
    }
    EXPECT_EQ(FetchRange(fresh, IndexOf(newList, "new.txt"), 0, 0).data, (Bytes{'n', 'e', 'w'}));
    // The connection that was downloading before the switch now gets the new 12 MiB file.
    EXPECT_TRUE(FetchRange(downloading, IndexOf(newList, "big.bin"), 0, 0).data == newBig);
    EXPECT_EQ(FetchList(downloading, Scratch("again")).Entries().size(), expected.Entries().size());
}

TEST_F(PublishTest, AFailedRescanKeepsServingThePreviousSnapshot)
{
    // Without the link, the rescan fails.
    boost::filesystem::remove(current);
    server->Signal(SIGHUP);
    ASSERT_TRUE(server->WaitForLog("still serving the previous one", 20s)) << server->Log();

    network::common::Client client("127.0.0.1", server->PortText());
    const FileList list = FetchList(client, Scratch("list"));
    // old.txt exists only in release-1, so getting it shows the old snapshot is still being
    // served.
    EXPECT_EQ(FetchRange(client, IndexOf(list, "old.txt"), 0, 0).data, (Bytes{'o', 'l', 'd'}));
}

TEST_F(PublishTest, SigtermLetsTheTransferFinishThenExitsZero)
{
    network::common::Client downloading("127.0.0.1", server->PortText());
    const FileList list = FetchList(downloading, Scratch("list"));
    // A connection that has only said hello is idle and has no transfer to finish.
    RawConnection idle(server->Port());
    idle.SendHello();
    downloading.Send(network::common::MakeDownloadRequest(IndexOf(list, "big.bin"), 0, 0));
    // The first reply of the series is read and dropped before the signal is sent.
    downloading.Receive();

    server->Signal(SIGTERM);
    ASSERT_TRUE(server->WaitForLog("stopping", 10s)) << server->Log();
    // The idle connection goes at once; nobody new gets in.
    EXPECT_TRUE(idle.WaitClosed(10s));
    // The listening socket is closed, so a new client fails to connect.
    EXPECT_THROW(network::common::Client("127.0.0.1", server->PortText()), std::exception);

    const Bytes rest = ReadSeries(downloading);
    // The first reply carried one chunk of the default 32768 bytes, so the rest must be 25165824 −
    // 32768 = 25133056 bytes.
    EXPECT_EQ(rest.size() + 32768, oldBig.size());
    // The transfer finishes within the 20-second grace, and the server then exits with status 0.
    EXPECT_EQ(server->WaitForExit(20s), 0) << server->Log();
    EXPECT_NE(server->Log().find("ended: server stopping"), std::string::npos);
}

} // namespace
} // namespace servertest

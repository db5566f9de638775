/*
 * Starts the real server against a temporary deployment and drives it over its wire protocol. It
 * checks the listing against the launcher's own rebuild, whole downloads through DownloadManager,
 * ranged requests and their chunking, refusal codes, pipelined requests and the per-connection log
 * line. The fixture writes every file before it starts the server with a 32768-byte chunk size, so
 * each test sees a snapshot of that tree; tests that need other options reset the server and
 * emplace a new one. The files map holds the expected bytes for every comparison, and Scratch
 * hands out fresh folders for list fetches and download targets.
 */
#include "server/LauncherSide.hpp"
#include "server/RawConnection.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Common/DownloadManager.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace servertest {
namespace {

using testsupport::PatternBytes;
using testsupport::ReadBytes;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Sizes of the fixture files and of requested ranges are written in MiB, so 2 * MiB is 2097152
// bytes.
constexpr std::uint64_t MiB = 1024 * 1024;
// Passed to the server as --chunk-size. The range test checks that no data packet carries more
// than this and that a range of n bytes arrives in ceil(n / 32768) chunks.
constexpr std::uint32_t ChunkSize = 32768;

// A deployment with a manifest, an optional file, nested directories, an empty
// file, one of exactly 2 MiB and one that needs three 2 MiB parts, served by
// the real aus-server.
class ServerProtocolTest : public ::testing::Test
{
protected:
    ServerProtocolTest()
    {
        // Keys use forward slashes for WriteFile, while the server lists the same files with
        // backslashes, as in sub\\deep\\x.bin. big.bin is 5 MiB + 123 bytes, so 2 MiB parts split
        // it into 2 MiB, 2 MiB and MiB + 123.
        files = {
            {"big.bin", PatternBytes(5 * MiB + 123, 1)},         {"exact.bin", PatternBytes(2 * MiB, 2)},
            {"small.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}}, {"empty", Bytes{}},
            {"sub/deep/x.bin", PatternBytes(70000, 3)},          {"extras/opt.dat", PatternBytes(1000, 4)},
        };
        // The manifest marks extras\\opt.dat optional; every other entry, the manifest itself
        // included, is expected to be listed as required.
        const std::string manifest =
            "[version]\nmajor=3\nminor=0\nrevision=7\n[deploy]\noptional=extras\\opt.dat\n";
        // Added to the map so it is written, listed and downloaded like the others, which makes
        // seven expected entries.
        files["manifest"] = Bytes(manifest.begin(), manifest.end());
        // Every file must exist before the server starts, because the server serves the snapshot
        // it takes of the tree.
        for (const auto& [name, bytes] : files) {
            WriteFile(deployment / name, bytes);
        }
        // Started last, on the deployment root, with its logs in the temp folder; the extra
        // arguments set the chunk size the range test checks against.
        server.emplace(deployment, temp.Path(),
                       std::vector<std::string>{"--chunk-size", std::to_string(ChunkSize)});
    }

    // Each call opens a new connection to the server's loopback port.
    network::common::Client Connect() { return network::common::Client("127.0.0.1", server->PortText()); }

    // Returns a folder that did not exist before in this test, numbered by scratchCount, so list
    // caches and download targets of separate calls never share a folder.
    std::string Scratch()
    {
        const auto path = temp.Path() / ("scratch" + std::to_string(scratchCount++));
        boost::filesystem::create_directories(path);
        return path.string();
    }

    TempFolder temp;
    boost::filesystem::path deployment = temp.Path() / "deploy";
    std::map<std::string, Bytes> files;
    // Optional so a test can reset it to stop the process and emplace a replacement with other
    // options.
    std::optional<ServerProcess> server;
    int scratchCount = 0;
};

TEST_F(ServerProtocolTest, ListMatchesTheLaunchersOwnRebuild)
{
    auto client = Connect();
    // The remote list is kept in its own scratch folder, apart from the deployment it describes.
    const FileList remote = FetchList(client, Scratch());

    // The launcher's own code builds a list straight from the deployment folder, and that list
    // serves as the reference.
    FileList local(deployment.string());
    local.Rebuild(false, 0);
    // Entries are compared position by position, so the server must list them in the same order
    // and with the same indexes as the local rebuild.
    ASSERT_EQ(remote.Entries().size(), local.Entries().size());
    ASSERT_EQ(remote.Entries().size(), files.size());
    for (std::size_t i = 0; i < local.Entries().size(); ++i) {
        const auto& want = local.Entries()[i];
        const auto& got = remote.Entries()[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.index, want.index);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(got.digest, want.digest);
        // The length is checked as well as equality, so two equally empty digests cannot pass.
        EXPECT_EQ(got.digest.size(), 32u);
        // Only the file the manifest names as optional may come back as not required.
        EXPECT_EQ(got.required, want.name != "extras\\opt.dat");
    }
    // Nested files are found by their backslash-joined name.
    EXPECT_NO_THROW(IndexOf(remote, "sub\\deep\\x.bin"));
    // The digest cache the server wrote is not part of the deployment.
    EXPECT_THROW(IndexOf(remote, "Update.db"), std::runtime_error);
    // The cache file sits in the deployment root, yet the check above proves it is kept out of the
    // list.
    EXPECT_TRUE(boost::filesystem::exists(deployment / "Update.db"));
}

TEST_F(ServerProtocolTest, DownloadManagerFetchesEveryFileByteForByte)
{
    // DownloadManager takes a shared client, so the client is built here rather than through
    // Connect.
    auto client = std::make_shared<network::common::Client>("127.0.0.1", server->PortText());
    const FileList remote = FetchList(*client, Scratch());
    const boost::filesystem::path target = Scratch();

    network::common::DownloadManager manager(client);
    for (const auto& entry : remote.Entries()) {
        // Each file is registered by its list index and listed size, with a target path built from
        // its listed name.
        manager.Add(std::make_shared<network::common::File>(
            entry.index, PathOfName(target, entry.name).string(), entry.size));
    }
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
    std::mutex progressMutex;
    // The lock and std::max keep the record right whatever thread or order the reports come in:
    // only the largest done value and the last total are kept.
    manager.Run([&](std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(progressMutex);
        lastDone = std::max(lastDone, done);
        lastTotal = total;
    });

    std::uint64_t total = 0;
    // Every fixture file must land under its slash-separated name with identical bytes. The sum of
    // their sizes is the total that both progress values must reach.
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadBytes(target / name), bytes);
        total += bytes.size();
    }
    EXPECT_EQ(lastDone, total);
    EXPECT_EQ(lastTotal, total);
}

TEST_F(ServerProtocolTest, RangesAreServedInChunksAndCutAtTheEnd)
{
    struct Case
    {
        const char* file;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t expectedCount; // bytes from `offset`
    };
    const std::uint64_t bigSize = 5 * MiB + 123;
    // A length of 0 asks for everything from the offset to the end, and a range running past the
    // end is cut there. For example, 4 MiB for 2 MiB of a file of 5 MiB + 123 bytes returns MiB +
    // 123.
    const Case cases[] = {
        {"big.bin", 0, 0, bigSize},
        {"big.bin", 0, 2 * MiB, 2 * MiB},
        {"big.bin", 2 * MiB, 2 * MiB, 2 * MiB},
        {"big.bin", 4 * MiB, 2 * MiB, MiB + 123}, // the launcher's last part runs past the end
        {"big.bin", bigSize - 10, 1000, 10},
        {"big.bin", 12345, 0, bigSize - 12345},
        {"big.bin", bigSize - 1, 0, 1},
        {"big.bin", 777, 1, 1},
        {"big.bin", 0, ~0ull, bigSize}, // offset + length overflows
        {"exact.bin", 0, 0, 2 * MiB},
        {"small.txt", 0, 0, 6},
        {"empty", 0, 0, 0},
        {"empty", 0, 5, 0},
    };
    // All on one connection: requests are served strictly one after another.
    auto client = Connect();
    const FileList remote = FetchList(client, Scratch());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset) + " for " +
                     std::to_string(c.length));
        // Requests go one at a time on the same client, and each reply must carry no error code.
        const auto reply = FetchRange(client, IndexOf(remote, c.file), c.offset, c.length);
        ASSERT_FALSE(reply.errorCode.has_value()) << int(*reply.errorCode);
        const Bytes& source = files.at(c.file);
        // The expected bytes are the slice of expectedCount bytes at the offset; every case keeps
        // offset + expectedCount within the file.
        const Bytes expected(source.begin() + static_cast<std::ptrdiff_t>(c.offset),
                             source.begin() + static_cast<std::ptrdiff_t>(c.offset + c.expectedCount));
        EXPECT_EQ(reply.data, expected);
        EXPECT_LE(reply.largestChunk, ChunkSize);
        // Ceiling division: 2 MiB gives 64 chunks, MiB + 123 gives 32 + 1 = 33, 10 bytes gives 1,
        // and an empty reply gives no data chunks at all.
        EXPECT_EQ(reply.chunks, (c.expectedCount + ChunkSize - 1) / ChunkSize);
    }
}

TEST_F(ServerProtocolTest, RefusalsCarryTheirCodeAndKeepTheConnection)
{
    auto client = Connect();
    const FileList remote = FetchList(client, Scratch());
    const auto index = [&](const char* name) { return IndexOf(remote, name); };

    // Changed behind the server's back after the snapshot.
    boost::filesystem::remove(deployment / "sub/deep/x.bin");
    {
        // Appending four bytes leaves exact.bin readable but larger than it was in the snapshot.
        std::ofstream grow((deployment / "exact.bin").string(), std::ios::binary | std::ios::app);
        grow << "more";
    }

    struct Case
    {
        const char* what;
        std::uint16_t index;
        std::uint64_t offset;
        aus::error_code code;
    };
    // An offset equal to the size is refused even for a 6-byte file. The range test serves offset
    // 0 of the empty file, so there only offset 1 and above is refused.
    const Case cases[] = {
        {"no such index", 60000, 0, aus::error_code::UnknownFile},
        {"first index past the list", static_cast<std::uint16_t>(remote.Entries().size()), 0,
         aus::error_code::UnknownFile},
        {"offset at the end", index("small.txt"), 6, aus::error_code::OffsetBeyondEnd},
        {"offset past the end", index("small.txt"), 7, aus::error_code::OffsetBeyondEnd},
        {"offset far past the end", index("big.bin"), ~0ull, aus::error_code::OffsetBeyondEnd},
        {"offset 1 of an empty file", index("empty"), 1, aus::error_code::OffsetBeyondEnd},
        {"file removed", index("sub\\deep\\x.bin"), 0, aus::error_code::FileUnreadable},
        {"file grown", index("exact.bin"), 0, aus::error_code::FileChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A length of 0 asks for the rest of the file. Each case must come back as a refusal with
        // its code and no data.
        const auto reply = FetchRange(client, c.index, c.offset, 0);
        ASSERT_TRUE(reply.errorCode.has_value());
        EXPECT_EQ(*reply.errorCode, static_cast<std::uint8_t>(c.code));
        EXPECT_TRUE(reply.data.empty());
        // The same connection goes on serving.
        EXPECT_EQ(FetchRange(client, index("small.txt"), 0, 0).data, files.at("small.txt"));
    }
}

// The whole reply series of one download request as it came off the wire:
// data packets up to the empty chunk, or the one refusal.
Bytes ReadSeries(RawConnection& connection)
{
    // Byte 6 of a reply packet is nonzero for data, and bytes 7 to 10 hold the chunk length. A
    // packet too short to hold these, or one with byte 6 zero, is a refusal and ends the series.
    constexpr std::size_t okOffset = 6;
    Bytes series;
    for (;;) {
        // Each packet is kept whole, headers included, so two series can be compared byte for
        // byte.
        const Bytes packet = connection.ReadPacket();
        series.insert(series.end(), packet.begin(), packet.end());
        if (packet.size() < okOffset + 5 || packet[okOffset] == 0) {
            return series;
        }
        // All four length bytes at zero mark the empty chunk that closes a successful reply.
        const bool emptyChunk = std::all_of(packet.begin() + okOffset + 1, packet.begin() + okOffset + 5,
                                            [](std::uint8_t byte) { return byte == 0; });
        if (emptyChunk) {
            return series;
        }
    }
}

// A launcher sends its next requests before the replies to the earlier ones
// end. However the requests arrive, each is answered in turn, byte for byte
// as it is when sent alone, refusals included.
TEST_F(ServerProtocolTest, PipelinedRequestsAreAnsweredInOrderAsWhenAlone)
{
    auto client = Connect();
    const FileList remote = FetchList(client, Scratch());
    const auto index = [&](const char* name) { return IndexOf(remote, name); };
    struct Wanted
    {
        std::uint16_t index;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The sixteen requests mix whole files, cut ranges, the empty file, and refusals for an
    // unknown index and for an offset past the end.
    const std::vector<Wanted> wanted = {
        {index("small.txt"), 0, 0},
        {index("empty"), 0, 0},
        {index("big.bin"), 2 * MiB, 2 * MiB},
        {index("sub\\deep\\x.bin"), 0, 0},
        {60000, 0, 0},
        {index("small.txt"), 7, 0},
        {index("extras\\opt.dat"), 0, 0},
        {index("exact.bin"), 0, 0},
        {index("big.bin"), 4 * MiB, 2 * MiB},
        {index("small.txt"), 2, 3},
        {index("manifest"), 0, 0},
        {index("sub\\deep\\x.bin"), 69999, 0},
        {index("empty"), 0, 5},
        {index("big.bin"), 0, 0},
        {index("small.txt"), 0, 0},
        {index("extras\\opt.dat"), 10, 20},
    };
    ASSERT_EQ(wanted.size(), 16u);

    // requests collects the exact bytes of all sixteen requests; alone collects the reply series
    // each one drew with nothing else pending.
    Bytes requests;
    std::vector<Bytes> alone;
    {
        // The reference connection sends one request and reads its whole series before it sends
        // the next.
        RawConnection single(server->Port());
        single.SendHello();
        for (const auto& w : wanted) {
            const Bytes request = DownloadRequestPacket(w.index, w.offset, w.length);
            requests.insert(requests.end(), request.begin(), request.end());
            single.Send(request);
            alone.push_back(ReadSeries(single));
        }
    }

    // 0: everything in one write.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{30}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // Each split gets a fresh connection, with the hello packet prepended because these bytes
        // go out raw.
        RawConnection piped(server->Port());
        Bytes all = HelloPacket();
        all.insert(all.end(), requests.begin(), requests.end());
        // Piece 0 means one step that covers the whole buffer. Otherwise the buffer goes out 1, 7
        // or 30 bytes at a time, splitting packets mid-header, and the last piece is cut to what
        // remains.
        const std::size_t step = piece == 0 ? all.size() : piece;
        for (std::size_t at = 0; at < all.size(); at += step) {
            piped.Send(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + step))));
        }
        // Replies are read only after every byte has been sent, and the i-th series must equal the
        // one that request i drew alone.
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            ASSERT_EQ(ReadSeries(piped), alone[i]) << "request " << i;
        }
    }
}

// A client that sends many requests and reads nothing holds the server to the
// reply under way: the requests behind it stay unread in the socket, and the
// stalled write ends the connection at its time-out.
TEST_F(ServerProtocolTest, AClientThatPipelinesAndStopsReadingHoldsOneReply)
{
    // Stops the fixture's server so that one with a 0.5 s write time-out and the default chunk
    // size can take its place, with its logs in a folder of their own.
    server.reset();
    const auto logs = temp.Path() / "stalled";
    boost::filesystem::create_directories(logs);
    server.emplace(deployment, logs, std::vector<std::string>{"--write-timeout", "0.5"});
    std::uint16_t big = 0;
    {
        auto client = Connect();
        // The index comes from a separate connection that closes before the stalled one opens.
        big = IndexOf(FetchList(client, Scratch()), "big.bin");
    }
    RawConnection stalled(server->Port(), 4096);
    Bytes all = HelloPacket();
    // Sixteen whole-file requests for big.bin, each drawing a reply of over 5 MiB, all sent after
    // the hello in a single write.
    for (int i = 0; i < 16; ++i) {
        const Bytes request = DownloadRequestPacket(big, 0, 0);
        all.insert(all.end(), request.begin(), request.end());
    }
    stalled.Send(all);

    // Nothing is read until the server has given up.
    ASSERT_TRUE(server->WaitForLog("ended: write time-out", std::chrono::seconds(20))) << server->Log();
    // Once the server gives up, it closes the socket.
    EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(10)));
    const std::string log = server->Log();
    const auto ended = log.find("ended: write time-out");
    // The search goes back from the marker to the start of its line, then forward to " requests,
    // ". The word before that is the number of requests the connection took in: for "..., 1
    // requests, ended: write time-out" it reads 1.
    const auto line = log.rfind('\n', ended) + 1;
    const auto count = log.find(" requests, ", line);
    // The count must lie on that same line, before the marker.
    ASSERT_LT(count, ended) << log;
    const auto number = log.rfind(' ', count - 1) + 1;
    // A reply of 5 MiB outgrows the socket's buffers; a second may have begun.
    EXPECT_LE(std::stoul(log.substr(number, count - number)), 2u) << log;
}

TEST_F(ServerProtocolTest, LogsOneLinePerConnection)
{
    {
        auto client = Connect();
        const FileList remote = FetchList(client, Scratch());
        // One list request and one download make up the two requests that the log line must
        // report.
        FetchRange(client, IndexOf(remote, "small.txt"), 0, 0);
    }
    // The client closed at the end of the block above, so the line must also carry that close
    // reason.
    EXPECT_TRUE(server->WaitForLog("hello 2.1.1609211800, 2 requests, ", std::chrono::seconds(10)))
        << server->Log();
    EXPECT_TRUE(server->WaitForLog("ended: client closed", std::chrono::seconds(10))) << server->Log();
    // The server must also log the snapshot it serves.
    EXPECT_NE(server->Log().find("snapshot of "), std::string::npos);
}

} // namespace
} // namespace servertest

#include "server/LauncherSide.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Common/DownloadManager.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace servertest {
namespace {

using testsupport::PatternBytes;
using testsupport::ReadBytes;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint32_t ChunkSize = 32768;

// A deployment with a manifest, an optional file, nested directories, an empty
// file, one of exactly 2 MiB and one that needs three 2 MiB parts, served by
// the real aus-server.
class ServerProtocolTest : public ::testing::Test
{
protected:
    ServerProtocolTest()
    {
        files = {
            {"big.bin", PatternBytes(5 * MiB + 123, 1)},         {"exact.bin", PatternBytes(2 * MiB, 2)},
            {"small.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}}, {"empty", Bytes{}},
            {"sub/deep/x.bin", PatternBytes(70000, 3)},          {"extras/opt.dat", PatternBytes(1000, 4)},
        };
        const std::string manifest =
            "[version]\nmajor=3\nminor=0\nrevision=7\n[deploy]\noptional=extras\\opt.dat\n";
        files["manifest"] = Bytes(manifest.begin(), manifest.end());
        for (const auto& [name, bytes] : files) {
            WriteFile(deployment / name, bytes);
        }
        server.emplace(deployment, temp.Path(),
                       std::vector<std::string>{"--chunk-size", std::to_string(ChunkSize)});
    }

    network::common::Client Connect() { return network::common::Client("127.0.0.1", server->PortText()); }

    std::string Scratch()
    {
        const auto path = temp.Path() / ("scratch" + std::to_string(scratchCount++));
        boost::filesystem::create_directories(path);
        return path.string();
    }

    TempFolder temp;
    boost::filesystem::path deployment = temp.Path() / "deploy";
    std::map<std::string, Bytes> files;
    std::optional<ServerProcess> server;
    int scratchCount = 0;
};

TEST_F(ServerProtocolTest, ListMatchesTheLaunchersOwnRebuild)
{
    auto client = Connect();
    const FileList remote = FetchList(client, Scratch());

    FileList local(deployment.string());
    local.Rebuild(false, 0);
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
        EXPECT_EQ(got.digest.size(), 32u);
        EXPECT_EQ(got.required, want.name != "extras\\opt.dat");
    }
    EXPECT_NO_THROW(IndexOf(remote, "sub\\deep\\x.bin"));
    // The digest cache the server wrote is not part of the deployment.
    EXPECT_THROW(IndexOf(remote, "Update.db"), std::runtime_error);
    EXPECT_TRUE(boost::filesystem::exists(deployment / "Update.db"));
}

TEST_F(ServerProtocolTest, DownloadManagerFetchesEveryFileByteForByte)
{
    auto client = std::make_shared<network::common::Client>("127.0.0.1", server->PortText());
    const FileList remote = FetchList(*client, Scratch());
    const boost::filesystem::path target = Scratch();

    network::common::DownloadManager manager(client);
    for (const auto& entry : remote.Entries()) {
        manager.Add(std::make_shared<network::common::File>(
            entry.index, PathOfName(target, entry.name).string(), entry.size));
    }
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
    std::mutex progressMutex;
    manager.Run([&](std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(progressMutex);
        lastDone = std::max(lastDone, done);
        lastTotal = total;
    });

    std::uint64_t total = 0;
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
        const auto reply = FetchRange(client, IndexOf(remote, c.file), c.offset, c.length);
        ASSERT_FALSE(reply.errorCode.has_value()) << int(*reply.errorCode);
        const Bytes& source = files.at(c.file);
        const Bytes expected(source.begin() + static_cast<std::ptrdiff_t>(c.offset),
                             source.begin() + static_cast<std::ptrdiff_t>(c.offset + c.expectedCount));
        EXPECT_EQ(reply.data, expected);
        EXPECT_LE(reply.largestChunk, ChunkSize);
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
        const auto reply = FetchRange(client, c.index, c.offset, 0);
        ASSERT_TRUE(reply.errorCode.has_value());
        EXPECT_EQ(*reply.errorCode, static_cast<std::uint8_t>(c.code));
        EXPECT_TRUE(reply.data.empty());
        // The same connection goes on serving.
        EXPECT_EQ(FetchRange(client, index("small.txt"), 0, 0).data, files.at("small.txt"));
    }
}

TEST_F(ServerProtocolTest, LogsOneLinePerConnection)
{
    {
        auto client = Connect();
        const FileList remote = FetchList(client, Scratch());
        FetchRange(client, IndexOf(remote, "small.txt"), 0, 0);
    }
    EXPECT_TRUE(server->WaitForLog("hello 2.1.1609211800, 2 requests, ", std::chrono::seconds(10)))
        << server->Log();
    EXPECT_TRUE(server->WaitForLog("ended: client closed", std::chrono::seconds(10))) << server->Log();
    EXPECT_NE(server->Log().find("snapshot of "), std::string::npos);
}

} // namespace
} // namespace servertest

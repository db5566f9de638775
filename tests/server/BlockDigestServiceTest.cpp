// The real aus-server's block digests when its stored cache is damaged.
#include "server/LauncherSide.hpp"
#include "server/Scrape.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Common/Requests.hpp"
#include "Network/Protocol/BlockDigests.hpp"
#include "base/BlockChecksum.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::PatternBytes;
using testsupport::RunServerCheck;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

constexpr std::uint32_t BlockSize = 4096;
constexpr std::uint32_t PerReply = 1024;

const FileEntry& Listed(const FileList& list, const std::string& name)
{
    const auto found = std::find_if(list.Entries().begin(), list.Entries().end(),
                                    [&](const FileEntry& entry) { return entry.name == name; });
    if (found == list.Entries().end()) {
        throw std::runtime_error(name + " is not listed");
    }
    return *found;
}

// Asks for every block of `name`, a reply at a time, on one connection.
std::vector<network::protocol::BlockDigest> FetchDigests(const ServerProcess& server, const std::string& name,
                                                         const std::string& scratch)
{
    network::common::Client client("127.0.0.1", server.PortText());
    const FileList list = FetchList(client, scratch);
    const FileEntry& entry = Listed(list, name);
    const std::uint64_t blocks = (entry.size + BlockSize - 1) / BlockSize;
    std::vector<network::protocol::BlockDigest> digests;
    for (std::uint64_t first = 0; first < blocks; first += PerReply) {
        client.Send(network::common::MakeBlockDigestRequest({entry.index, entry.digest, first, 0}));
        const auto reply = client.Receive();
        const auto read = network::protocol::ReadBlockDigestReply(*reply, PerReply);
        const auto* ok = std::get_if<network::protocol::BlockDigestReply>(&read);
        if (ok == nullptr) {
            throw std::runtime_error("block digests of " + name + " refused");
        }
        digests.insert(digests.end(), ok->digests.begin(), ok->digests.end());
    }
    return digests;
}

// The number of blocks whose digests are not those of `content`'s blocks.
std::size_t WrongDigests(const std::vector<network::protocol::BlockDigest>& digests, const Bytes& content)
{
    std::size_t wrong = 0;
    const std::size_t blocks = (content.size() + BlockSize - 1) / BlockSize;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::span<const std::uint8_t> block(
            content.data() + i * BlockSize, std::min<std::size_t>(BlockSize, content.size() - i * BlockSize));
        if (i >= digests.size() || digests[i].weak != base::WeakChecksum(block) ||
            digests[i].strong != base::StrongChecksum(block)) {
            ++wrong;
        }
    }
    return wrong + (digests.size() > blocks ? digests.size() - blocks : 0);
}

Bytes ReadAll(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const boost::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t Uint64At(const Bytes& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    }
    return value;
}

void PutUint64(Bytes& bytes, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Where the cache's record of the file with `digest` starts: the record
// begins with the file's SHA-256, then its size and the offset of its digests.
std::size_t RecordOf(const Bytes& cache, const std::vector<std::uint8_t>& digest)
{
    const auto found = std::search(cache.begin(), cache.end(), digest.begin(), digest.end());
    if (found == cache.end()) {
        throw std::runtime_error("no record of the file in the cache");
    }
    return static_cast<std::size_t>(found - cache.begin());
}

// A record whose digests were moved, a cut cache, or digests changed on disk:
// the server says so naming the file, serves the right digests and writes the
// cache anew; --check reports the damage until then.
TEST(BlockDigestService, ADamagedCacheIsFoundLoggedReportedAndWrittenAnew)
{
    struct Case
    {
        const char* what;
        std::function<void(Bytes& cache, std::size_t record)> damage;
        // What the server's log and the check name besides the cache.
        const char* named;
    };
    const Case cases[] = {
        {"one record's offset moved by 16 bytes",
         [](Bytes& cache, std::size_t record) {
             // Within the file, so that the index alone does not give it away.
             const std::uint64_t offset = Uint64At(cache, record + 40);
             const std::uint64_t length = (Uint64At(cache, record + 32) + BlockSize - 1) / BlockSize * 16;
             PutUint64(cache, record + 40, offset + length + 16 <= cache.size() ? offset + 16 : offset - 16);
         },
         "big.bin"},
        {"digest bytes flipped",
         [](Bytes& cache, std::size_t record) {
             cache[static_cast<std::size_t>(Uint64At(cache, record + 40)) + 700 * 16 + 5] ^= 0x10;
         },
         "big.bin"},
        {"cut short", [](Bytes& cache, std::size_t) { cache.erase(cache.end() - 100, cache.end()); },
         "UpdateBlocks.db"},
    };
    const Bytes big = PatternBytes(1500 * BlockSize + 77, 3);
    const Bytes other = PatternBytes(300 * BlockSize + 9, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const auto deployment = temp.Path() / "deploy";
        WriteFile(deployment / "big.bin", big);
        WriteFile(deployment / "other.bin", other);
        const auto cachePath = deployment / BlockCacheFileName;
        std::vector<std::uint8_t> bigDigest;
        {
            ServerProcess first(deployment, temp.Path());
            boost::filesystem::create_directories(temp.Path() / "scratch0");
            network::common::Client client("127.0.0.1", first.PortText());
            bigDigest = Listed(FetchList(client, (temp.Path() / "scratch0").string()), "big.bin").digest;
        }
        ASSERT_TRUE(boost::filesystem::exists(cachePath));
        Bytes cache = ReadAll(cachePath);
        c.damage(cache, RecordOf(cache, bigDigest));
        WriteAll(cachePath, cache);

        const auto damaged = RunServerCheck(deployment, {}, temp.Path() / "check1.txt");
        EXPECT_EQ(damaged.exitCode, 1) << damaged.output;
        EXPECT_NE(damaged.output.find("block digest cache damaged"), std::string::npos) << damaged.output;
        EXPECT_NE(damaged.output.find(c.named), std::string::npos) << damaged.output;

        ServerProcess server(deployment, temp.Path());
        EXPECT_NE(server.Log().find(std::string(BlockCacheFileName)), std::string::npos) << server.Log();
        EXPECT_NE(server.Log().find(c.named), std::string::npos) << server.Log();
        boost::filesystem::create_directories(temp.Path() / "scratch1");
        EXPECT_EQ(WrongDigests(FetchDigests(server, "big.bin", (temp.Path() / "scratch1").string()), big),
                  0u);
        EXPECT_EQ(WrongDigests(FetchDigests(server, "other.bin", (temp.Path() / "scratch1").string()), other),
                  0u);

        const auto rebuilt = RunServerCheck(deployment, {}, temp.Path() / "check2.txt");
        EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.output;
    }
}

// A deployment where no block-digest cache can be written: a directory holds
// the name of the cache's temporary file.
class ReadOnlyDeploymentTest : public ::testing::Test
{
protected:
    ReadOnlyDeploymentTest()
    {
        WriteFile(deployment / "big.bin", big);
        boost::filesystem::create_directories(deployment / BlockCacheTempFileName);
        server.emplace(deployment, temp.Path(), std::vector<std::string>{"--metrics", "127.0.0.1:0"});
        metricsPort = MetricsPortInLog(server->Log());
    }

    std::string Scratch()
    {
        const auto path = temp.Path() / ("scratch" + std::to_string(scratchCount++));
        boost::filesystem::create_directories(path);
        return path.string();
    }

    std::optional<double> BlocksHashed() const
    {
        return SampleValue(Scrape(metricsPort), "aus_server_block_digests_hashed_blocks");
    }

    static constexpr std::uint64_t BigBlocks = 1500;
    const Bytes big = PatternBytes(BigBlocks * BlockSize, 3);
    TempFolder temp;
    boost::filesystem::path deployment = temp.Path() / "deploy";
    std::optional<ServerProcess> server;
    std::uint16_t metricsPort = 0;
    int scratchCount = 0;
};

// Launchers that all ask for the same file's digests at once have them
// hashed once between them, and each gets them right.
TEST_F(ReadOnlyDeploymentTest, ManyRequestsForTheSameFileHashItOnce)
{
    constexpr int Launchers = 8;
    std::vector<std::size_t> wrong(Launchers, 0);
    std::vector<std::string> scratch;
    for (int i = 0; i < Launchers; ++i) {
        scratch.push_back(Scratch());
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < Launchers; ++i) {
        threads.emplace_back([&, i] {
            try {
                wrong[static_cast<std::size_t>(i)] =
                    WrongDigests(FetchDigests(*server, "big.bin", scratch[static_cast<std::size_t>(i)]), big);
            } catch (const std::exception&) {
                wrong[static_cast<std::size_t>(i)] = BigBlocks;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<std::size_t>(Launchers, 0));
    // Once more, on its own: nothing is hashed again.
    EXPECT_EQ(WrongDigests(FetchDigests(*server, "big.bin", Scratch()), big), 0u);
    EXPECT_FALSE(boost::filesystem::exists(deployment / BlockCacheFileName));
    EXPECT_EQ(BlocksHashed(), std::optional<double>(BigBlocks));
}

// A peer that asks for the same digests again and again is cut off once it
// has been answered more than any launcher asks for; a launcher that asks
// for them once is served meanwhile and after.
TEST_F(ReadOnlyDeploymentTest, AConnectionThatAsksBeyondItsBudgetIsClosed)
{
    network::common::Client greedy("127.0.0.1", server->PortText());
    const FileList list = FetchList(greedy, Scratch());
    const FileEntry& entry = Listed(list, "big.bin");
    // The budget: twice every block of the release and 16 replies' worth.
    const std::uint64_t budget = 2 * (BigBlocks + 1) + 16 * PerReply;
    const std::uint64_t most = budget / PerReply + 2;
    std::uint64_t answered = 0;
    bool closed = false;
    for (std::uint64_t i = 0; i < most + 10 && !closed; ++i) {
        if (i == most / 2) {
            EXPECT_EQ(WrongDigests(FetchDigests(*server, "big.bin", Scratch()), big), 0u);
        }
        try {
            greedy.Send(network::common::MakeBlockDigestRequest({entry.index, entry.digest, 0, 0}));
            const auto reply = greedy.Receive();
            ++answered;
        } catch (const std::exception&) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(answered * PerReply, budget - 2 * (BigBlocks + 1));
    EXPECT_LE(answered, most);
    EXPECT_TRUE(server->WaitForLog("ended: block digests beyond this connection's budget", 10s))
        << server->Log();
    EXPECT_EQ(WrongDigests(FetchDigests(*server, "big.bin", Scratch()), big), 0u);
}

} // namespace
} // namespace servertest

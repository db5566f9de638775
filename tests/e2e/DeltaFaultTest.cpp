// The real launcher.exe and aus-server when a delta update goes wrong: the
// launcher is killed mid-download, or a man in the middle changes the block
// digests, the blocks or the offer. The next run moves only what is missing,
// and nothing unverified is ever installed.
#include "e2e/DeltaRun.hpp"
#include "support/Relay.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Relay;
using Packet = Relay::Packet;

const std::string StatusError = "Status: An error has occurred";
const std::string StatusInstalling = "Status: Installing updates...";

constexpr std::uint8_t FileListKind = 10;
constexpr std::uint8_t DownloadKind = 11;
constexpr std::uint8_t BlockDigestsKind = 12;
constexpr std::size_t Body = 6;
// A download reply's data after ok and the chunk's count.
constexpr std::size_t ChunkData = Body + 1 + 4;
// A block-digest reply's fields after ok.
constexpr std::size_t ReplyBlockSize = Body + 1;
constexpr std::size_t ReplyCount = ReplyBlockSize + 4 + 8;
constexpr std::size_t ReplyDigests = ReplyCount + 4;
constexpr std::size_t DigestSize = 16;

bool IsKind(const Packet& packet, std::uint8_t kind)
{
    return packet.size() > Body && packet[5] == kind;
}

// A reply that carries data or digests rather than a refusal.
bool IsOk(const Packet& packet)
{
    return packet[Body] == 1;
}

std::uint32_t Uint32At(const Packet& packet, std::size_t at)
{
    return packet[at] | packet[at + 1] << 8 | packet[at + 2] << 16 |
           static_cast<std::uint32_t>(packet[at + 3]) << 24;
}

void PutUint32(Packet& packet, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        packet[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The length field after the packet grew or shrank.
Packet Resealed(Packet packet)
{
    PutUint32(packet, 0, static_cast<std::uint32_t>(packet.size() - 4));
    return packet;
}

// The number of whole blocks of `held` that are the same as `now`'s at the
// same offset, in bytes: what a run left that the next one can keep.
std::uint64_t BytesInPlace(const std::string& held, const std::string& now)
{
    std::uint64_t same = 0;
    for (std::size_t at = 0; at < now.size() && at < held.size(); at += DeltaBlockSize) {
        const std::size_t length = std::min(DeltaBlockSize, now.size() - at);
        if (held.compare(at, length, now, at, length) == 0) {
            same += length;
        }
    }
    return same;
}

// Lets download data through until half of `size` has passed, then holds
// every further server packet back until released (or for at most half a
// minute, so that a test that fails stops by itself).
class HalfwayGate
{
public:
    explicit HalfwayGate(std::uint64_t size) : half(size / 2) {}

    Packet Pass(Packet packet)
    {
        if (passed >= half) {
            closed = true;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!released && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
            return {};
        }
        if (IsKind(packet, DownloadKind) && IsOk(packet)) {
            passed += packet.size() - ChunkData;
        }
        return packet;
    }

    bool Closed() const { return closed; }
    void Release() { released = true; }

private:
    std::uint64_t half;
    std::atomic<std::uint64_t> passed{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> released{false};
};

// A full install killed with SIGKILL once about half of a large file has
// arrived: the next run finds what was written in the download and asks only
// for the rest.
TEST(DeltaResume, ALauncherKilledMidDownloadMovesOnlyWhatItLacked)
{
    constexpr std::size_t Size = 24 * 1024 * 1024 + 555;
    const std::string now = PatternText(Size, 5);
    Sandbox sandbox;
    Prepare(sandbox, "", now);
    const fs::path download = sandbox.Root() / "data" / "big.bin.upd";
    {
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        HalfwayGate gate(Size);
        Relay relay(server.Port(), [&gate](Packet packet) { return gate.Pass(std::move(packet)); });
        sandbox.WriteSettings(relay.Port());
        auto started = sandbox.StartLauncher({});
        for (int i = 0; i < 600 && !gate.Closed() && started.process->Running(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(gate.Closed()) << ReadFile(started.logPath.string());
        // What had passed reaches the file before the kill.
        std::this_thread::sleep_for(500ms);
        started.process->Signal(SIGKILL);
        EXPECT_EQ(started.process->Wait(10s), 128 + SIGKILL);
        gate.Release();
    }
    ASSERT_TRUE(fs::exists(download));
    const std::uint64_t held = BytesInPlace(ReadFile(download.string()), now);
    RecordProperty("bytes held after the kill", std::to_string(held));
    EXPECT_GE(held, Size / 4) << "the kill came before much had arrived";
    EXPECT_LT(held, Size);

    ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    ExpectInstalled(sandbox, sandbox.RunLauncher());
    const std::uint64_t sent = BytesSent(server);
    RecordProperty("bytes sent by the second run", std::to_string(sent));
    // The missing blocks, a block cut at the end of each of five connections.
    EXPECT_LE(sent, Size - held + 5 * DeltaBlockSize + DeltaOverhead(Size));
    EXPECT_FALSE(fs::exists(download));
}

// Every digest replaced by the next block's: each names bytes the launcher
// holds, at the wrong place.
Packet ShiftDigests(Packet packet)
{
    if (IsKind(packet, BlockDigestsKind) && IsOk(packet) && packet.size() > ReplyDigests + DigestSize) {
        std::copy(packet.begin() + ReplyDigests + DigestSize, packet.end(), packet.begin() + ReplyDigests);
    }
    return packet;
}

Packet FlipDataByte(Packet packet)
{
    if (IsKind(packet, DownloadKind) && IsOk(packet) && packet.size() > ChunkData) {
        packet[ChunkData + (packet.size() - ChunkData) / 2] ^= 0x20;
    }
    return packet;
}

Packet OneDigestMore(Packet packet)
{
    if (IsKind(packet, BlockDigestsKind) && IsOk(packet)) {
        PutUint32(packet, ReplyCount, Uint32At(packet, ReplyCount) + 1);
        packet.insert(packet.end(), DigestSize, 0x5A);
    }
    return Resealed(std::move(packet));
}

Packet CountBeyondTheBytes(Packet packet)
{
    if (IsKind(packet, BlockDigestsKind) && IsOk(packet)) {
        PutUint32(packet, ReplyCount, 0xFFFFFFFF);
    }
    return packet;
}

Packet OtherReplyBlockSize(Packet packet)
{
    if (IsKind(packet, BlockDigestsKind) && IsOk(packet)) {
        PutUint32(packet, ReplyBlockSize, 2 * DeltaBlockSize);
    }
    return packet;
}

// The offer record's field at `field` (0: block size, 4: most digests per
// reply) set to `value`.
std::function<Packet(Packet)> OfferWith(std::size_t field, std::uint32_t value)
{
    return [field, value](Packet packet) {
        if (!IsKind(packet, FileListKind)) {
            return packet;
        }
        const std::string magic = "AUSX";
        const auto block = std::search(packet.begin(), packet.end(), magic.begin(), magic.end());
        // Type 2, length 8 or more: the offer.
        for (auto at = static_cast<std::size_t>(block - packet.begin()) + magic.size();
             block != packet.end() && at + 6 <= packet.size();) {
            const std::uint16_t type = static_cast<std::uint16_t>(packet[at] | packet[at + 1] << 8);
            const std::uint32_t length = Uint32At(packet, at + 2);
            if (type == 2) {
                PutUint32(packet, at + 6 + field, value);
            }
            at += 6 + length;
        }
        return packet;
    };
}

enum class Outcome
{
    Refused,   // an error, nothing installed, no hand-over
    Installed, // the whole file downloaded as from an older server, then handed over
    Rebuilt,   // built from blocks, found wrong, downloaded whole in the same run, handed over
};

struct HostileCase
{
    const char* what;
    std::function<Packet(Packet)> rewrite;
    Outcome outcome;
    const char* logged; // for a refusal
};

TEST(DeltaHostileServer, NothingUnverifiedIsInstalledAndTheNextHonestRunConverges)
{
    const HostileCase cases[] = {
        {"wrong digests, right blocks", ShiftDigests, Outcome::Rebuilt, ""},
        {"right digests, a wrong block", FlipDataByte, Outcome::Refused,
         "Downloaded file does not match the file list"},
        {"a digest more than asked", OneDigestMore, Outcome::Refused, "the server's reply is malformed"},
        {"a count beyond the reply's bytes", CountBeyondTheBytes, Outcome::Refused,
         "the server's reply is malformed"},
        {"digests of another block size", OtherReplyBlockSize, Outcome::Refused,
         "the server sent other blocks than asked"},
        {"an offer of blocks below 512 bytes", OfferWith(0, 256), Outcome::Installed, ""},
        {"an offer of blocks above 1 MiB", OfferWith(0, 2u << 20), Outcome::Installed, ""},
        {"an offer of no digests per reply", OfferWith(4, 0), Outcome::Installed, ""},
    };
    const std::string old = PatternText(BigSize, 1);
    const std::string now = Edited(old, Middle, Change, PatternText(Change, 2));
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        Prepare(sandbox, old, now);
        ServerProcess server(sandbox.Deployment(), sandbox.Directory());
        std::atomic<int> digestReplies{0};
        {
            Relay relay(server.Port(), [&c, &digestReplies](Packet packet) {
                if (IsKind(packet, BlockDigestsKind)) {
                    ++digestReplies;
                }
                return c.rewrite(std::move(packet));
            });
            sandbox.WriteSettings(relay.Port());
            // A run that installs shows no error to wait for.
            const auto run = sandbox.RunLauncher(
                {.timeout = 60s, .terminateOn = c.outcome == Outcome::Refused ? StatusError : ""});
            if (c.outcome == Outcome::Rebuilt) {
                ExpectInstalled(sandbox, run);
                EXPECT_GT(digestReplies, 0);
                EXPECT_NE(
                    run.log.find("File built from blocks differs from the file list, downloading it whole"),
                    std::string::npos)
                    << run.log;
                EXPECT_GE(BytesSent(server), BigSize);
                continue;
            }
            if (c.outcome == Outcome::Installed) {
                ExpectInstalled(sandbox, run);
                EXPECT_EQ(digestReplies, 0) << "asked for digests without a usable offer";
                EXPECT_GE(BytesSent(server), BigSize);
                continue;
            }
            ASSERT_EQ(run.exitCode, 0) << run.log;
            EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
            EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
            EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << run.log;
            EXPECT_EQ(ReadFile((sandbox.Root() / "data" / "big.bin").string()), old);
            EXPECT_FALSE(sandbox.GameStarted()) << "closed during the message: no hand-over";
        }
        // Whatever the lying run left beside the file, the next honest run
        // ends with the exact file.
        sandbox.WriteSettings(server.Port());
        ExpectInstalled(sandbox, sandbox.RunLauncher());
    }
}

} // namespace
} // namespace e2e

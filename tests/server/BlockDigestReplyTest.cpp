/*
 * Tests how a snapshot answers block-digest requests and how its list reply offers them. Answer
 * calls AnswerBlockDigests, reads the bytes back as a packet, checks that it is a BlockDigests
 * reply, and decodes it into either an error code or the digests. One test compares the digests of
 * a given range with the checksums of the real bytes, clipped at the file's end; another expects
 * refusals for an unknown index, a different digest, a start past the end, and a file changed on
 * disk after the snapshot. The last reads the extension block that follows the file list.
 */
#include "BlockDigestReply.hpp"
#include "Snapshot.hpp"

#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "aus/PacketKind.hpp"
#include "base/BlockChecksum.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "update/FileList.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace servertest {
namespace {

using aus::server::AnswerBlockDigests;
using aus::server::BlockDigestsRequest;
using aus::server::ServedBlockDigests;
using network::protocol::BlockDigestReply;
using testsupport::Bytes;
using testsupport::PatternBytes;
using testsupport::TempFolder;
using testsupport::WriteFile;

std::variant<aus::error_code, BlockDigestReply> Answer(const aus::server::Snapshot& snapshot,
                                                       const BlockDigestsRequest& request)
{
    // A fresh counter for each call, so no request is charged with what earlier ones were
    // answered.
    std::uint64_t answered = 0;
    network::protocol::IPacket reply(Bytes(*AnswerBlockDigests(snapshot, request, answered)));
    EXPECT_EQ(reply.Kind(), static_cast<std::uint8_t>(aus::PacketKind::BlockDigests));
    EXPECT_TRUE(reply.IsReply());
    return network::protocol::ReadBlockDigestReply(reply, network::protocol::MaxBlocksPerReply);
}

TEST(BlockDigestReply, DigestsAreThoseOfTheFilesBlocksCutAtItsEnd)
{
    TempFolder temp;
    const std::uint32_t blockSize = ServedBlockDigests.blockSize;
    const Bytes content = PatternBytes(1500 * blockSize + 77, 3);
    WriteFile(temp.Path() / "big.bin", content);
    const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
    // The folder holds only big.bin, so it is the first entry.
    const auto& entry = snapshot->Entries().front();

    struct Case
    {
        std::uint64_t first;
        std::uint32_t count;
        std::size_t expected;
    };
    // Asked for none: as many as a reply holds; past the end: up to the short last block.
    const Case cases[] = {{0, 10, 10},
                          {0, 0, ServedBlockDigests.maxBlocksPerReply},
                          {0, 5000, ServedBlockDigests.maxBlocksPerReply},
                          {1495, 100, 6},
                          {1500, 1, 1}};
    for (const Case& c : cases) {
        const auto read = Answer(*snapshot, {entry.index, entry.digest, c.first, c.count});
        ASSERT_TRUE(std::holds_alternative<BlockDigestReply>(read)) << c.first;
        const auto& reply = std::get<BlockDigestReply>(read);
        EXPECT_EQ(reply.blockSize, blockSize);
        EXPECT_EQ(reply.firstBlock, c.first);
        ASSERT_EQ(reply.digests.size(), c.expected) << c.first << " " << c.count;
        for (std::size_t i = 0; i < reply.digests.size(); ++i) {
            const std::size_t offset = (c.first + i) * blockSize;
            const std::span<const std::uint8_t> block(
                content.data() + offset, std::min<std::size_t>(blockSize, content.size() - offset));
            EXPECT_EQ(reply.digests[i].weak, base::WeakChecksum(block)) << offset;
            EXPECT_EQ(reply.digests[i].strong, base::StrongChecksum(block)) << offset;
        }
    }
}

TEST(BlockDigestReply, RefusesWhatIsNotTheListedFile)
{
    TempFolder temp;
    WriteFile(temp.Path() / "a.bin", PatternBytes(10000, 1));
    WriteFile(temp.Path() / "empty.bin", Bytes{});
    const auto snapshot = aus::server::Snapshot::Take(temp.Path().string());
    const auto& a = *std::find_if(snapshot->Entries().begin(), snapshot->Entries().end(),
                                  [](const FileEntry& entry) { return entry.name == "a.bin"; });
    const auto& empty = *std::find_if(snapshot->Entries().begin(), snapshot->Entries().end(),
                                      [](const FileEntry& entry) { return entry.name == "empty.bin"; });
    // Flipping one bit gives a digest of the same length that differs from the listed one.
    auto otherDigest = a.digest;
    otherDigest[0] ^= 1;
    struct Case
    {
        const char* what;
        BlockDigestsRequest request;
        aus::error_code code;
    };
    // If the served block size is 4096, 10000 bytes make blocks 0 to 2, so block 3 is past the
    // end; for the empty file, starting at block 1 is refused.
    const Case cases[] = {
        {"unknown index", {999, a.digest, 0, 1}, aus::error_code::UnknownFile},
        {"another release's digest", {a.index, otherDigest, 0, 1}, aus::error_code::FileChanged},
        {"first block past the end", {a.index, a.digest, 3, 1}, aus::error_code::OffsetBeyondEnd},
        {"any block of an empty file but none",
         {empty.index, empty.digest, 1, 1},
         aus::error_code::OffsetBeyondEnd},
    };
    for (const Case& c : cases) {
        const auto read = Answer(*snapshot, c.request);
        ASSERT_TRUE(std::holds_alternative<aus::error_code>(read)) << c.what;
        EXPECT_EQ(std::get<aus::error_code>(read), c.code) << c.what;
    }
    // Changed on disk since the snapshot: the digests would not be the listed file's.
    WriteFile(temp.Path() / "a.bin", PatternBytes(10001, 1));
    const auto read = Answer(*snapshot, {a.index, a.digest, 0, 1});
    ASSERT_TRUE(std::holds_alternative<aus::error_code>(read));
    EXPECT_EQ(std::get<aus::error_code>(read), aus::error_code::FileChanged);
}

// Launchers that read the extension block learn the offer; a server told not
// to offer sends none, and its list reply is what it was before.
TEST(BlockDigestReply, TheListReplyOffersTheDigestsUnlessTold)
{
    TempFolder temp;
    WriteFile(temp.Path() / "a.bin", PatternBytes(10000, 1));
    for (const auto service :
         {aus::server::BlockDigestService::Offered, aus::server::BlockDigestService::NotOffered}) {
        // Only the block-digest service differs between the two rounds; the cache is left as it
        // is.
        const auto snapshot =
            aus::server::Snapshot::Take(temp.Path().string(), {}, aus::server::CacheUpdate::Leave,
                                        aus::server::StatementUse::Serve, service);
        network::protocol::IPacket reply(Bytes(*snapshot->ListReply()));
        FileList list(temp.Path().string());
        // The file list is read off first, so that ReadExtensions starts at the extension block
        // behind it.
        reply >> list;
        const auto block = network::protocol::ReadExtensions(reply);
        const auto* record = block.Find(network::protocol::ExtensionType::BlockDigestOffer);
        // Requests sent ahead are taken either way.
        const auto* ahead = block.Find(network::protocol::ExtensionType::RequestsAhead);
        ASSERT_NE(ahead, nullptr);
        // Both rounds offer 16 requests ahead.
        EXPECT_EQ(network::protocol::DecodeRequestsAhead(*ahead), 16);
        if (service == aus::server::BlockDigestService::NotOffered) {
            EXPECT_EQ(record, nullptr);
            EXPECT_FALSE(snapshot->OffersBlockDigests());
            continue;
        }
        ASSERT_NE(record, nullptr);
        // The offer must decode and name the same block size and reply limit that the server
        // serves.
        const auto offer = network::protocol::DecodeBlockDigestOffer(*record);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->blockSize, ServedBlockDigests.blockSize);
        EXPECT_EQ(offer->maxBlocksPerReply, ServedBlockDigests.maxBlocksPerReply);
        EXPECT_TRUE(snapshot->OffersBlockDigests());
    }
}

} // namespace
} // namespace servertest

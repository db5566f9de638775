/*
 * Checks the file list packet end to end: records written with `filelist::WriteEntries` or
 * `operator<<` are read back with `filelist::ReadEntries` or `operator>>`. The anonymous helpers
 * either finish an `OPacket` and reread its bytes as an `IPacket`, or build reply bytes by hand
 * through `testsupport`, so a reader can be fed bodies that the writer refuses to produce. The
 * cases cover the exact leading bytes, fields that are not carried, a zero count, cuts at every
 * length, the 65,536-entry limit on both ends and names refused as unsafe.
 */
#include "update/ListPacket.hpp"

#include "update/FileName.hpp"

#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "support/Files.hpp"
#include "support/WireBytes.hpp"
#include "update/FileList.hpp"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using network::protocol::Buffer;
using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::OPacket;

namespace {

IPacket Received(OPacket& packet)
{
    // `Finish` gives the bytes as a sent packet would carry them, and the `IPacket` reads over
    // that same range.
    const auto bytes = packet.Finish();
    return IPacket(bytes->data(), bytes->data() + bytes->size());
}

IPacket ReplyWithBody(const Buffer& body)
{
    // The body bypasses `WriteEntries`, so the reader can be given a list that the writer would
    // throw on.
    return IPacket(testsupport::PacketBytes(testsupport::ReplyFlags, testsupport::FileListKind, body));
}

// What a server that writes a list past the limit anyway would send.
IPacket WrittenAnyway(const std::vector<FileEntry>& entries)
{
    std::vector<testsupport::ListedFile> listed;
    for (const auto& record : entries) {
        // The leading 0 is passed for every record, and `FileEntry::index` is not copied.
        listed.push_back({0, record.name, record.size, record.digest, record.required});
    }
    return ReplyWithBody(testsupport::FileListBody(listed));
}

OPacket ListReply(const std::vector<FileEntry>& entries)
{
    OPacket packet(true, aus::PacketKind::FileList);
    filelist::WriteEntries(packet, entries);
    return packet;
}

} // namespace

TEST(FileListPacket, WrittenListReadsBackWithoutTimeOrContent)
{
    FileEntry a;
    // 513 is 0x0201, so its two little-endian bytes 1, 2 show up in `expectedStart`.
    a.index = 513;
    a.name = "data\\a.bin";
    // This size needs 33 bits, so a size field narrower than 8 bytes would lose the top bit and
    // fail the comparison.
    a.size = 0x100000001;
    a.writeTime = 12345;
    a.digest = std::vector<std::uint8_t>(32, 7);
    a.required = false;
    a.content = {1};
    FileEntry b;
    b.index = 2;
    b.name = "b";

    OPacket packet = ListReply({a, b});
    const auto bytes = packet.Finish();
    // From byte 6 the bytes are the count 2 as four little-endian bytes, the index 513 as 1, 2,
    // then the name length 10 for "data\\a.bin".
    const Buffer expectedStart{2, 0, 0, 0, 1, 2, 10, 0, 0, 0};
    ASSERT_GT(bytes->size(), 16u);
    EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), bytes->begin() + 6));

    IPacket in(bytes->data(), bytes->data() + bytes->size());
    // The five default entries show that reading replaces the vector's contents instead of
    // appending to it.
    std::vector<FileEntry> received(5);
    filelist::ReadEntries(in, received);
    EXPECT_EQ(in.Remaining(), 0u);
    ASSERT_EQ(received.size(), 2u);
    const FileEntry& ra = received[0];
    EXPECT_EQ(ra.index, 513);
    EXPECT_EQ(ra.name, a.name);
    EXPECT_EQ(ra.size, a.size);
    EXPECT_EQ(ra.digest, a.digest);
    EXPECT_FALSE(ra.required);
    // Write time and content are not on the wire, so they come back as defaults even though `a`
    // set them.
    EXPECT_EQ(ra.writeTime, 0);
    EXPECT_TRUE(ra.content.empty());
    // `b` left `required` and `digest` at their defaults; they come back as true and empty.
    EXPECT_TRUE(received[1].required);
    EXPECT_TRUE(received[1].digest.empty());
}

TEST(FileListPacket, TheListOperatorsCarryTheRecords)
{
    testsupport::TempFolder tree;
    FileEntry entry;
    entry.index = 9;
    entry.name = "sub\\file";
    entry.digest = std::vector<std::uint8_t>(32, 3);
    FileList sent(tree.Text());
    sent.Assign({entry});
    OPacket packet(true, aus::PacketKind::FileList);
    packet << sent;
    IPacket in = Received(packet);
    FileList received(tree.Text());
    in >> received;
    // `operator>>` fills the `FileList` with the same records that `ReadEntries` would produce.
    ASSERT_EQ(received.Entries().size(), 1u);
    EXPECT_EQ(received.Entries()[0].index, 9);
    EXPECT_EQ(received.Entries()[0].name, entry.name);
    EXPECT_EQ(received.Entries()[0].digest, entry.digest);
}

TEST(FileListPacket, CountZeroIsAnEmptyList)
{
    auto packet = ReplyWithBody({0, 0, 0, 0});
    std::vector<FileEntry> entries(1);
    // The one default entry is cleared, so a zero count leaves nothing behind.
    filelist::ReadEntries(packet, entries);
    EXPECT_TRUE(entries.empty());
}

TEST(FileListPacket, ABodyShorterThanItsCountsIsAnIOError)
{
    FileEntry entry;
    entry.name = "name";
    entry.digest = std::vector<std::uint8_t>(32, 1);
    OPacket packet = ListReply({entry, entry});
    const auto bytes = packet.Finish();
    // Each record is index 2 + name length 4 + "name" 4 + size 8 + digest length 4 + digest 32 +
    // required 1 = 55 bytes.
    const std::size_t recordSize = 2 + 4 + 4 + 8 + 4 + 32 + 1;

    // Every cut from just after the 6-byte header up to one byte short of the whole packet must
    // throw.
    for (std::size_t end = 6; end < bytes->size(); ++end) {
        IPacket in(bytes->data(), bytes->data() + end);
        std::vector<FileEntry> entries;
        EXPECT_THROW(filelist::ReadEntries(in, entries), IO_Error) << "cut at " << end;
        // Records read in full stay in the list.
        if (end >= 6 + 4 + recordSize) {
            // At 6 + 4 + 55 = 65 bytes the first record is complete, so it must already be in
            // `entries` when the throw comes.
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].name, "name");
            EXPECT_EQ(entries[0].digest, entry.digest);
        }
    }

    // A count of four billion with nothing behind it.
    auto hostile = ReplyWithBody({0xFF, 0xFF, 0xFF, 0xFF, 1, 0});
    std::vector<FileEntry> entries;
    // A count of 0xFFFFFFFF followed by only two bytes must end in `IO_Error`, not in reading four
    // billion records.
    EXPECT_THROW(filelist::ReadEntries(hostile, entries), IO_Error);
}

// Entries are named by a 16-bit index: 65,536 is the longest list there can
// be, and a longer one is refused before any entry is read.
TEST(FileListPacket, MoreEntriesThanTheIndexCanNameAreRefused)
{
    FileEntry entry;
    entry.digest = std::vector<std::uint8_t>(32, 1);
    // 65,536 is the largest list the 16-bit index allows; 65,537 is one over.
    for (const std::size_t count : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(count);
        std::vector<FileEntry> entries(count, entry);
        for (std::size_t i = 0; i < count; ++i) {
            // Each entry gets a distinct name, because repeated names are refused on their own
            // (see "game.dat" and "GAME.DAT" below).
            entries[i].name = "f" + std::to_string(i);
        }
        OPacket packet(true, aus::PacketKind::FileList);
        if (count > 65536) {
            EXPECT_THROW(filelist::WriteEntries(packet, entries), std::length_error);
        } else {
            filelist::WriteEntries(packet, entries);
        }
        // `WriteEntries` throws at 65,537, so that packet is built by hand to test the reader's
        // limit separately.
        auto in = count > 65536 ? WrittenAnyway(entries) : Received(packet);
        std::vector<FileEntry> read;
        if (count > 65536) {
            EXPECT_THROW(filelist::ReadEntries(in, read), IO_Error);
            // The count is checked before any record is read, so `read` stays empty.
            EXPECT_TRUE(read.empty());
        } else {
            filelist::ReadEntries(in, read);
            EXPECT_EQ(read.size(), count);
        }
    }
}

TEST(FileListPacket, ANameThatLeadsOutOfTheRootOrOntoAnotherIsRefused)
{
    // From the left, the single names go up out of the root, are absolute, carry a drive or are
    // empty. The pairs hold a name containing COM1, a case-insensitive duplicate, a name beside
    // its ".upd" counterpart, and a name that is also used as a folder.
    const std::vector<std::vector<std::string>> lists = {
        {"..\\..\\etc\\passwd"},      {"/etc/passwd"},          {"C:\\boot.ini"}, {"a/../../b"},       {""},
        {"ok.txt", "data\\COM1.upd"}, {"game.dat", "GAME.DAT"}, {"x", "x.upd"},   {"data", "data\\x"},
    };
    for (const auto& names : lists) {
        std::vector<FileEntry> hostile;
        for (const auto& name : names) {
            hostile.emplace_back().name = name;
        }
        OPacket packet = ListReply(hostile);
        IPacket in = Received(packet);
        std::vector<FileEntry> entries;
        // `names.back()` in the failure message identifies which list was not refused.
        EXPECT_THROW(filelist::ReadEntries(in, entries), UnsafeNameError) << names.back();
    }
}

#include "update/FileList.hpp"

#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "TempTree.hpp"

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
    const auto bytes = packet.Finish();
    return IPacket(bytes->data(), bytes->data() + bytes->size());
}

IPacket ReplyWithBody(const Buffer& body)
{
    Buffer bytes{0, 0, 0, 0, 1, 10};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return IPacket(bytes.data(), bytes.data() + bytes.size());
}

} // namespace

TEST(FileListPacket, WrittenListReadsBackWithoutTimeOrContent)
{
    TempTree tree;
    FileList sent(tree.RootText());
    FileEntry a;
    a.index = 513;
    a.name = "data\\a.bin";
    a.size = 0x100000001;
    a.writeTime = 12345;
    a.digest = std::vector<std::uint8_t>(32, 7);
    a.required = false;
    a.content = {1};
    FileEntry b;
    b.index = 2;
    b.name = "b";
    sent.Entries() = {a, b};

    OPacket packet(true, aus::PacketKind::FileList);
    packet << sent;
    const auto bytes = packet.Finish();
    const Buffer expectedStart{2, 0, 0, 0, 1, 2, 10, 0, 0, 0};
    ASSERT_GT(bytes->size(), 16u);
    EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), bytes->begin() + 6));

    IPacket in(bytes->data(), bytes->data() + bytes->size());
    FileList received(tree.RootText());
    received.Entries().resize(5);
    in >> received;
    EXPECT_EQ(in.Remaining(), 0u);
    ASSERT_EQ(received.Entries().size(), 2u);
    const FileEntry& ra = received.Entries()[0];
    EXPECT_EQ(ra.index, 513);
    EXPECT_EQ(ra.name, a.name);
    EXPECT_EQ(ra.size, a.size);
    EXPECT_EQ(ra.digest, a.digest);
    EXPECT_FALSE(ra.required);
    EXPECT_EQ(ra.writeTime, 0);
    EXPECT_TRUE(ra.content.empty());
    EXPECT_TRUE(received.Entries()[1].required);
    EXPECT_TRUE(received.Entries()[1].digest.empty());
}

TEST(FileListPacket, CountZeroIsAnEmptyList)
{
    TempTree tree;
    FileList list(tree.RootText());
    auto packet = ReplyWithBody({0, 0, 0, 0});
    packet >> list;
    EXPECT_TRUE(list.Entries().empty());
}

TEST(FileListPacket, ABodyShorterThanItsCountsIsAnIOError)
{
    TempTree tree;
    FileList full(tree.RootText());
    FileEntry entry;
    entry.name = "name";
    entry.digest = std::vector<std::uint8_t>(32, 1);
    full.Entries() = {entry, entry};
    OPacket packet(true, aus::PacketKind::FileList);
    packet << full;
    const auto bytes = packet.Finish();
    const std::size_t recordSize = 2 + 4 + 4 + 8 + 4 + 32 + 1;

    for (std::size_t end = 6; end < bytes->size(); ++end) {
        IPacket in(bytes->data(), bytes->data() + end);
        FileList list(tree.RootText());
        EXPECT_THROW(in >> list, IO_Error) << "cut at " << end;
        // Records read in full stay in the list.
        if (end >= 6 + 4 + recordSize) {
            ASSERT_FALSE(list.Entries().empty());
            EXPECT_EQ(list.Entries()[0].name, "name");
            EXPECT_EQ(list.Entries()[0].digest, entry.digest);
        }
    }

    // A count of four billion with nothing behind it.
    auto hostile = ReplyWithBody({0xFF, 0xFF, 0xFF, 0xFF, 1, 0});
    FileList list(tree.RootText());
    EXPECT_THROW(hostile >> list, IO_Error);
}

TEST(FileListPacket, ANameThatLeadsOutOfTheRootIsRefused)
{
    TempTree tree;
    for (const char* name : {"..\\..\\etc\\passwd", "/etc/passwd", "C:\\boot.ini", "a/../../b", ""}) {
        FileList hostile(tree.RootText());
        FileEntry entry;
        entry.name = name;
        hostile.Entries() = {entry};
        OPacket packet(true, aus::PacketKind::FileList);
        packet << hostile;
        IPacket in = Received(packet);
        FileList list(tree.RootText());
        EXPECT_THROW(in >> list, std::runtime_error) << name;
    }
}

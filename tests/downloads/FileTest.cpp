#include "Network/Common/File.hpp"
#include "base/HashFile.hpp"
#include "downloads/TestFiles.hpp"

#include <boost/filesystem/exception.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

namespace {

using downloadtest::Bytes;
using downloadtest::ReadFile;
using downloadtest::TemporaryDirectory;
using network::common::File;
using ::testing::StartsWith;

std::span<const char> Text(const std::string& text)
{
    return {text.data(), text.size()};
}

TEST(File, StreamCreatesMissingDirectoriesAndTruncates)
{
    TemporaryDirectory directory;
    const auto path = directory / "a/b/c/target.upd";
    {
        File first(1, path, 0);
        first.Stream() << "old contents";
        first.Close();
    }
    File second(1, path, 3);
    EXPECT_EQ(&second.Stream(), &second.Stream());
    second.Stream() << "new";
    second.Close();
    EXPECT_EQ(ReadFile(path), (Bytes{'n', 'e', 'w'}));
}

TEST(File, WritesLandAtTheirOffsetsInAnyOrder)
{
    TemporaryDirectory directory;
    File file(1, directory / "target", 12);
    std::stringbuf last("IJKL");
    file.Write(8, last);
    file.Write(0, Text("ABCD"));
    file.Write(4, Text("EFGH"));
    file.Close();
    const std::string expected = "ABCDEFGHIJKL";
    EXPECT_EQ(ReadFile(directory / "target"), Bytes(expected.begin(), expected.end()));
}

// A part's write closes the target; the next write reopens it as it is, and
// the digest taken while writing survives the closes.
TEST(File, ClosedAfterAWriteAndReopenedAsItIs)
{
    TemporaryDirectory directory;
    const auto path = directory / "target";
    File file(1, path, 12, File::Hashing::WhileWriting);
    EXPECT_FALSE(file.IsOpen());
    file.Write(8, Text("IJKL"), File::AfterWrite::Close);
    EXPECT_FALSE(file.IsOpen());
    file.Write(0, Text("ABCD"), File::AfterWrite::KeepOpen);
    EXPECT_TRUE(file.IsOpen());
    file.Write(4, Text("EFGH"), File::AfterWrite::Close);
    EXPECT_FALSE(file.IsOpen());
    const std::string expected = "ABCDEFGHIJKL";
    EXPECT_EQ(ReadFile(path), Bytes(expected.begin(), expected.end()));
    const auto digest = file.Digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, base::HashFile(path));
}

TEST(File, TargetThatCannotBeCreatedIsNamed)
{
    TemporaryDirectory directory;
    boost::filesystem::create_directories(directory.Path() / "taken.upd");
    std::ofstream(directory / "plain") << "x";

    File directoryInTheWay(1, directory / "taken.upd", 1);
    try {
        directoryInTheWay.Stream();
        ADD_FAILURE() << "no error";
    } catch (const std::ios_base::failure& error) {
        EXPECT_THAT(error.what(), StartsWith("Could not create file: " + (directory / "taken.upd")));
        EXPECT_EQ(error.code(), std::io_errc::stream);
    }

    File fileInTheWay(1, directory / "plain/sub/target.upd", 1);
    EXPECT_THROW(fileInTheWay.Stream(), boost::filesystem::filesystem_error);
}

TEST(File, RefusedWritesAreReportedWithTheSystemsReason)
{
    // /dev/full refuses every write with ENOSPC, for root too.
    struct Case
    {
        const char* name;
        std::function<void(File&)> act;
    };
    const std::string large(100000, 'x');
    const Case cases[] = {
        {"positioned write", [&large](File& file) { file.Write(0, Text(large)); }},
        {"small positioned write", [](File& file) { file.Write(10, Text("abc")); }},
        {"buffered stream flushed by Close",
         [](File& file) {
             file.Stream() << "abc";
             file.Close();
         }},
        {"large stream write",
         [&large](File& file) {
             file.Stream().write(large.data(), static_cast<std::streamsize>(large.size()));
             file.CheckStream("write");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        File file(1, "/dev/full", 3);
        try {
            c.act(file);
            ADD_FAILURE() << "no error";
        } catch (const std::ios_base::failure& error) {
            EXPECT_STREQ(error.what(), "write /dev/full: No space left on device");
        }
        // The first reason sticks: later calls do not turn it into a success.
        EXPECT_THROW(file.Write(0, Text("abc")), std::ios_base::failure);
    }
}

TEST(File, DigestIsTheContentsHashOnlyWhenTheWritesCoverTheFileOnce)
{
    struct Write
    {
        std::uint64_t offset;
        std::string text;
    };
    struct Case
    {
        const char* name;
        std::uint64_t size;
        std::vector<Write> writes;
        bool alsoThroughStream;
        bool known;
    };
    const std::string large(200000, 'q');
    const Case cases[] = {
        {"in order", 12, {{0, "ABCD"}, {4, "EFGH"}, {8, "IJKL"}}, false, true},
        {"reverse order, read back", 12, {{8, "IJKL"}, {4, "EFGH"}, {0, "ABCD"}}, false, true},
        {"middle first", 12, {{4, "EFGH"}, {0, "ABCD"}, {8, "IJKL"}}, false, true},
        {"early range larger than a read block", 200004, {{4, large}, {0, "ABCD"}}, false, true},
        {"empty file", 0, {{0, ""}}, false, true},
        {"a gap", 12, {{0, "ABCD"}, {8, "IJKL"}}, false, false},
        {"shorter than listed", 12, {{0, "ABCDEFGH"}}, false, false},
        {"longer than listed", 4, {{0, "ABCDEFGH"}}, false, false},
        {"a byte written twice", 8, {{0, "ABCD"}, {3, "XEFGH"}}, false, false},
        {"early ranges overlapping", 12, {{8, "IJKL"}, {6, "GHIJ"}, {0, "ABCDEF"}}, false, false},
        {"rewritten after hashing", 8, {{0, "ABCDEFGH"}, {0, "abcd"}}, false, false},
        {"written through the stream too", 8, {{0, "ABCDEFGH"}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const auto path = directory / "target";
        File file(1, path, c.size, File::Hashing::WhileWriting);
        for (const auto& write : c.writes) {
            file.Write(write.offset, Text(write.text));
        }
        if (c.alsoThroughStream) {
            file.Stream() << "";
        }
        EXPECT_FALSE(file.Digest()) << "the target is still open";
        file.Close();
        const auto digest = file.Digest();
        if (c.known) {
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, base::HashFile(path));
            EXPECT_EQ(file.Digest(), digest) << "asked twice";
        } else {
            EXPECT_FALSE(digest);
        }
    }
}

TEST(File, RefusedWriteOrNoHashingLeavesNoDigest)
{
    File refused(1, "/dev/full", 3, File::Hashing::WhileWriting);
    EXPECT_THROW(refused.Write(0, Text("abc")), std::ios_base::failure);
    EXPECT_THROW(refused.Close(), std::ios_base::failure);
    EXPECT_FALSE(refused.Digest());

    TemporaryDirectory directory;
    File unhashed(1, directory / "target", 3);
    unhashed.Write(0, Text("abc"));
    unhashed.Close();
    EXPECT_FALSE(unhashed.Digest());
}

} // namespace

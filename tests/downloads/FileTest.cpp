/*
 * Exercises the two ways a download target is written, checked by reading the file back and
 * hashing it with base::HashFile. One way is a File over a plain path, written at offsets or
 * through its stream. The other is a confined File or base::ConfinedFile placed below a root,
 * which must never pass through links, planted files or replaced folders. Each test builds its own
 * TempFolder, writes, calls Close, and only then asks for Digest; while the target is still open
 * no digest is given. base::ConfinedFolderCache tests count process descriptors to show which
 * folders stay open and when they are released.
 */
#include "Network/Common/File.hpp"
#include "base/HashFile.hpp"
#include "support/Files.hpp"

#include <boost/filesystem/operations.hpp>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include <sys/stat.h>

namespace {

using network::common::File;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = boost::filesystem;
using testsupport::Bytes;
using testsupport::ReadBytes;
using testsupport::TempFolder;

// Views the string's bytes without copying, so the string must outlive the call. A temporary such
// as Text("ABCD") passed straight to Write lives until the end of that statement.
std::span<const char> Text(const std::string& text)
{
    return {text.data(), text.size()};
}

TEST(File, StreamCreatesMissingDirectoriesAndTruncates)
{
    TempFolder directory;
    // None of a/b/c exists yet, so the first Stream call must create every missing folder.
    const auto path = directory / "a/b/c/target.upd";
    {
        File first(1, path, 0);
        first.Stream() << "old contents";
        first.Close();
    }
    // The file already holds the 12 bytes of "old contents"; with 3 listed and "new" written,
    // reading back exactly 3 bytes shows the reopen dropped the older ones.
    File second(1, path, 3);
    // Stream hands out the same stream object on each call, so repeated calls neither reopen nor
    // truncate the target.
    EXPECT_EQ(&second.Stream(), &second.Stream());
    second.Stream() << "new";
    second.Close();
    EXPECT_EQ(ReadBytes(path), (Bytes{'n', 'e', 'w'}));
}

TEST(File, WritesLandAtTheirOffsetsInAnyOrder)
{
    TempFolder directory;
    File file(1, directory / "target", 12);
    // Write takes a streambuf as well as a span; the last range is written first, onto a target
    // not yet created.
    std::stringbuf last("IJKL");
    file.Write(8, last);
    file.Write(0, Text("ABCD"));
    file.Write(4, Text("EFGH"));
    file.Close();
    const std::string expected = "ABCDEFGHIJKL";
    EXPECT_EQ(ReadBytes(directory / "target"), Bytes(expected.begin(), expected.end()));
}

// A part's write closes the target; the next write reopens it as it is, and
// the digest taken while writing survives the closes.
TEST(File, ClosedAfterAWriteAndReopenedAsItIs)
{
    TempFolder directory;
    const auto path = directory / "target";
    File file(1, path, 12, File::Hashing::WhileWriting);
    // The target is opened lazily, not by the constructor.
    EXPECT_FALSE(file.IsOpen());
    file.Write(8, Text("IJKL"), File::AfterWrite::Close);
    EXPECT_FALSE(file.IsOpen());
    file.Write(0, Text("ABCD"), File::AfterWrite::KeepOpen);
    EXPECT_TRUE(file.IsOpen());
    file.Write(4, Text("EFGH"), File::AfterWrite::Close);
    EXPECT_FALSE(file.IsOpen());
    const std::string expected = "ABCDEFGHIJKL";
    EXPECT_EQ(ReadBytes(path), Bytes(expected.begin(), expected.end()));
    // The digest matches the finished file even though the parts came out of order and the target
    // was closed between them.
    const auto digest = file.Digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, base::HashFile(path));
}

TEST(File, TargetThatCannotBeCreatedIsNamed)
{
    TempFolder directory;
    // A folder sitting at the target's own name makes creating the file fail.
    boost::filesystem::create_directories(directory.Path() / "taken.upd");
    // A regular file used as a folder on the way makes creating the parent folders fail instead.
    std::ofstream(directory / "plain") << "x";

    File directoryInTheWay(1, directory / "taken.upd", 1);
    try {
        // The failure shows on the first Stream call, because that is when the target is opened.
        directoryInTheWay.Stream();
        ADD_FAILURE() << "no error";
    } catch (const std::ios_base::failure& error) {
        EXPECT_THAT(error.what(), StartsWith("Could not create file: " + (directory / "taken.upd")));
        EXPECT_EQ(error.code(), std::io_errc::stream);
    }

    File fileInTheWay(1, directory / "plain/sub/target.upd", 1);
    // A failure to create the parent folders comes out as boost's own filesystem_error, not as
    // std::ios_base::failure.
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
    // The cases cover output that sits in a buffer until Close as well as output large enough to
    // reach the device at once; all must give the same message.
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
             // CheckStream turns a failed stream state into the exception, using its argument as
             // the verb: "write /dev/full: ...".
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
            // The message is "<verb> <path>: <system reason>", with the reason taken from errno.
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
    // A digest is known only if the writes cover bytes 0 to size exactly once. "a gap" leaves
    // bytes 4 to 8 unwritten. "a byte written twice" writes byte 3 in both ranges. "rewritten
    // after hashing" covers all 8 bytes and then writes 0 to 4 again.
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
        TempFolder directory;
        const auto path = directory / "target";
        File file(1, path, c.size, File::Hashing::WhileWriting);
        for (const auto& write : c.writes) {
            file.Write(write.offset, Text(write.text));
        }
        if (c.alsoThroughStream) {
            // Even an empty insertion through the stream makes the digest unknown, since stream
            // output is not tracked by offset.
            file.Stream() << "";
        }
        EXPECT_FALSE(file.Digest()) << "the target is still open";
        file.Close();
        const auto digest = file.Digest();
        if (c.known) {
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, base::HashFile(path));
            // Asking again after Close gives the same answer.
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
    // Close reports the earlier refusal again rather than succeeding.
    EXPECT_THROW(refused.Close(), std::ios_base::failure);
    EXPECT_FALSE(refused.Digest());

    TempFolder directory;
    // Without a Hashing argument no digest is taken, so even a fully covered file has none.
    File unhashed(1, directory / "target", 3);
    unhashed.Write(0, Text("abc"));
    unhashed.Close();
    EXPECT_FALSE(unhashed.Digest());
}

// A download below the installation root never writes through a link: the
// file elsewhere that a planted link names keeps its bytes.
TEST(ConfinedFile, CreationNeverFollowsALink)
{
    struct Case
    {
        const char* name;
        // Plants links in `root` that point into `elsewhere`.
        std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
        std::string relative;
        // Empty when the download is written below the root.
        std::string refusal;
    };
    const Case cases[] = {
        {"a link as a folder on the way",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, root / "data");
         },
         "data/level.dat.upd", "data is a link, not followed"},
        {"a link as a deeper folder",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directories(root / "data");
             fs::create_directory_symlink(elsewhere, root / "data/levels");
         },
         "data/levels/level.dat.upd", "data/levels is a link, not followed"},
        {"a link named as the download",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directories(root / "data");
             fs::create_symlink(elsewhere / "level.dat.upd", root / "data/level.dat.upd");
         },
         "data/level.dat.upd", ""},
        {"a dangling link named as the download",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "new.upd", root / "new.upd");
         },
         "new.upd", ""},
        {"a leftover download",
         [](const fs::path& root, const fs::path&) { std::ofstream(root / "x.upd") << "a longer leftover"; },
         "x.upd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        TempFolder elsewhere;
        std::ofstream(elsewhere / "level.dat.upd") << "private";
        c.plant(root.Path(), elsewhere.Path());
        // This overload takes the root and a path relative to it; the target is placed below the
        // root.
        File file(1, root.Path().string(), c.relative, 3, File::Hashing::WhileWriting);
        EXPECT_EQ(file.Path(), root / c.relative);
        if (c.refusal.empty()) {
            file.Write(0, Text("new"), File::AfterWrite::Close);
            // symlink_status looks at the entry itself, so this holds only if the planted link was
            // replaced by a regular file, not written through.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / c.relative)));
            EXPECT_EQ(ReadBytes(root / c.relative), (Bytes{'n', 'e', 'w'}));
            EXPECT_TRUE(file.Digest());
        } else {
            // A second part of the file says the same, not a bare write error.
            for (const std::uint64_t offset : {0, 2}) {
                try {
                    file.Write(offset, Text("new"));
                    ADD_FAILURE() << "no error";
                } catch (const std::ios_base::failure& error) {
                    // The refusal names the target, then the first offending folder below the
                    // root, e.g. "<root>/data is a link, not followed".
                    EXPECT_THAT(error.what(), StartsWith("Could not create file: " + (root / c.relative) +
                                                         ", " + root.Path().string() + "/" + c.refusal));
                }
            }
            EXPECT_FALSE(file.Digest());
        }
        // The file elsewhere keeps its bytes, and nothing new appears beside it.
        EXPECT_EQ(ReadBytes(elsewhere / "level.dat.upd"), (Bytes{'p', 'r', 'i', 'v', 'a', 't', 'e'}));
        EXPECT_FALSE(fs::exists(elsewhere / "new.upd"));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.Path()), fs::directory_iterator()), 1);
    }
}

// No other user may write the download; the digest taken while writing
// vouches for it only while it is that file.
TEST(ConfinedFile, CreatedForItsOwnerOnly)
{
    TempFolder root;
    File file(1, root.Path().string(), "sub/x.upd", 3);
    file.Write(0, Text("abc"), File::AfterWrite::Close);
    struct stat info = {};
    ASSERT_EQ(::stat((root / "sub/x.upd").c_str(), &info), 0);
    // The low six mode bits are the group and other permissions; all must be clear.
    EXPECT_EQ(info.st_mode & 077, 0u);
    // A confined target refuses to give out a stream, and throws logic_error instead.
    EXPECT_THROW(file.Stream(), std::logic_error) << "a stream would open the target by name";
}

// Parts reopen the download after others wrote it: a file or link put in its
// place (or in place of a folder) in between fails the part, and the digest is
// not vouched for.
TEST(ConfinedFile, ReopenAndDigestRefuseWhatReplacedTheDownload)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> replace;
        std::string refusal;
    };
    const Case cases[] = {
        {"another file renamed over it",
         [](const fs::path& root, const fs::path&) {
             std::ofstream(root / "data/other") << "ABCDxxxx";
             fs::rename(root / "data/other", root / "data/x.upd");
         },
         "reopen " + std::string("%/data/x.upd, replaced by another file")},
        {"a link to the very same file",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::rename(root / "data/x.upd", elsewhere / "x.upd");
             fs::create_symlink(elsewhere / "x.upd", root / "data/x.upd");
         },
         "reopen %/data/x.upd, a link in place of the file"},
        {"its folder moved and a link put in its place",
         [](const fs::path& root, const fs::path&) {
             fs::rename(root / "data", root / "moved");
             fs::create_directory_symlink(root / "moved", root / "data");
         },
         "reopen %/data/x.upd, %/data is a link, not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        TempFolder elsewhere;
        File file(1, root.Path().string(), "data/x.upd", 8, File::Hashing::WhileWriting);
        // The first half is written and closed, so the next part has to reopen the target, which
        // is when the replacement is found.
        file.Write(0, Text("ABCD"), File::AfterWrite::Close);
        c.replace(root.Path(), elsewhere.Path());
        std::string expected = c.refusal;
        // Each % in the expected message becomes the root path.
        for (auto at = expected.find('%'); at != std::string::npos; at = expected.find('%')) {
            expected.replace(at, 1, root.Path().string());
        }
        try {
            file.Write(4, Text("EFGH"), File::AfterWrite::Close);
            ADD_FAILURE() << "no error";
        } catch (const std::ios_base::failure& error) {
            EXPECT_THAT(error.what(), StartsWith(expected));
        }
        // Once a reopen has been refused, no digest is given.
        EXPECT_FALSE(file.Digest());
    }
}

TEST(ConfinedFile, DigestOnlyOfTheFileAsCreatedAndOfTheListedSize)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& target)> change;
        bool vouched;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true},
        {"grown", [](const fs::path& target) { std::ofstream(target, std::ios::app) << "more"; }, false},
        {"replaced by a copy",
         [](const fs::path& target) {
             // The copy has the same bytes but is a different file, so matching contents alone
             // does not earn the digest.
             fs::copy_file(target, target.string() + ".copy");
             fs::rename(target.string() + ".copy", target);
         },
         false},
        {"removed", [](const fs::path& target) { fs::remove(target); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        File file(1, root.Path().string(), "x.upd", 8, File::Hashing::WhileWriting);
        // Two parts written out of order cover all 8 listed bytes, so the only thing that differs
        // between cases is the change made afterwards.
        file.Write(4, Text("EFGH"), File::AfterWrite::Close);
        file.Write(0, Text("ABCD"), File::AfterWrite::Close);
        c.change(root.Path() / "x.upd");
        const auto digest = file.Digest();
        ASSERT_TRUE(digest);
        if (c.vouched) {
            EXPECT_EQ(*digest, base::HashFile(root / "x.upd"));
        } else {
            EXPECT_TRUE(digest->empty()) << "an empty digest matches no list entry";
        }
    }
}

} // namespace

namespace {

// Counts entries under /proc/self/fd. The iterator holds a descriptor of its own while it counts,
// but that is the same for every call, so comparing counts cancels it out.
std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A download left by an earlier run is built on only when it is a regular
// file with no second name: a hard link planted there could be a file outside
// the root, which the writes and the cut to size would change. A link is never
// followed either, nor a FIFO opened; each goes as itself and the download
// starts afresh.
TEST(File, AKeptDownloadIsNeverAWayOutOfTheRoot)
{
    namespace fs = boost::filesystem;
    enum class Planted
    {
        HardLink,
        SymbolicLink,
        Fifo,
    };
    for (const Planted planted : {Planted::HardLink, Planted::SymbolicLink, Planted::Fifo}) {
        SCOPED_TRACE(planted == Planted::HardLink ? "a hard link"
                     : planted == Planted::Fifo   ? "a FIFO"
                                                  : "a symbolic link");
        TempFolder tree;
        const fs::path root = tree.Path() / "root";
        const fs::path victim = tree.Path() / "outside" / "victim.bin";
        testsupport::WriteFile(victim, std::string(5000, 'v'));
        fs::create_directories(root);
        if (planted == Planted::HardLink) {
            // With a hard link, both the writes and the cut to 3000 would shrink and overwrite the
            // 5000-byte file outside the root.
            fs::create_hard_link(victim, root / "big.bin.upd");
        } else if (planted == Planted::SymbolicLink) {
            fs::create_symlink(victim, root / "big.bin.upd");
        } else {
            // Opening a FIFO for writing blocks until a reader appears, so opening it would hang
            // the test.
            ASSERT_EQ(::mkfifo((root / "big.bin.upd").c_str(), 0600), 0);
        }

        // Keep asks to build on a download left by an earlier run. Each planted entry here must be
        // set aside, and the download started afresh.
        File file(1, root.string(), "big.bin.upd", 3000, File::Hashing::Off, File::Existing::Keep);
        file.Write(0, std::span<const char>("new", 3));
        file.CutTo(3000);

        // The outside file is still 5000 bytes of 'v', untouched by both the write and the cut.
        EXPECT_EQ(testsupport::ReadFile(victim), std::string(5000, 'v'));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "big.bin.upd")));
        EXPECT_EQ(fs::file_size(root / "big.bin.upd"), 3000u);
        // A link count of 1 shows the entry is a new file, not the planted hard link.
        EXPECT_EQ(fs::hard_link_count(root / "big.bin.upd"), 1u);
    }
}

} // namespace

// Files written one after another under a cache: each lands in its own root and
// folder, whichever folder the cache held before, and nothing stays open after.
TEST(ConfinedFolderCache, EachFileLandsInItsOwnRootAndFolder)
{
    TempFolder first;
    TempFolder second;
    // Roots and folders alternate, and c.upd is written twice, so the cache must keep switching
    // which folder it holds.
    const std::pair<const TempFolder*, std::string> files[] = {
        {&first, "data/a.upd"},      {&first, "data/b.upd"},  {&second, "data/c.upd"},
        {&first, "other/d.upd"},     {&first, "data/e.upd"},  {&first, "f.upd"},
        {&first, "data/deep/g.upd"}, {&second, "data/h.upd"}, {&second, "data/c.upd"},
    };
    const std::size_t before = OpenDescriptors();
    {
        const base::ConfinedFolderCache cache;
        for (const auto& [root, relative] : files) {
            auto file = base::ConfinedFile::Create(root->Path().string(), relative);
            file.WriteAt(0, Text(relative));
            // The identity is taken while the file is open and handed to Reopen, which checks that
            // it opens the same file.
            const auto identity = file.Identity();
            file.Close();
            EXPECT_EQ(base::ConfinedFile::Reopen(root->Path().string(), relative, identity).Size(),
                      relative.size());
        }
        // While the cache lives, exactly one extra descriptor stays open after each file is
        // closed.
        EXPECT_EQ(OpenDescriptors(), before + 1) << "the cache holds one folder";
    }
    // Destroying the cache releases the folder it held.
    EXPECT_EQ(OpenDescriptors(), before);
    for (const auto& [root, relative] : files) {
        const auto bytes = ReadBytes(root->Path() / relative);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), relative);
    }
    // Nothing meant for the first root was created under the second one.
    EXPECT_FALSE(fs::exists(second.Path() / "other"));
    EXPECT_FALSE(fs::exists(second.Path() / "f.upd"));
}

// The folders a cache holds were checked when walked; a folder it has not
// walked yet, or a later cache, still refuses a link in the way.
TEST(ConfinedFolderCache, ALinkIsRefusedWhereverTheCacheHasNotWalked)
{
    TempFolder root;
    TempFolder elsewhere;
    const std::string top = root.Path().string();
    const base::ConfinedFolderCache cache;
    auto held = base::ConfinedFile::Create(top, "data/x.upd");
    const auto identity = held.Identity();
    held.Close();
    // data was already walked when held was created; the link planted inside it is a folder the
    // cache has not walked.
    fs::create_directory_symlink(elsewhere.Path(), root.Path() / "data/levels");
    fs::create_directory_symlink(elsewhere.Path(), root.Path() / "linked");
    for (const std::string relative : {"data/levels/y.upd", "linked/y.upd"}) {
        SCOPED_TRACE(relative);
        // Both paths are refused, whether the link lies under the walked data folder or directly
        // under the root.
        EXPECT_THROW(base::ConfinedFile::Create(top, relative), base::ConfinedFileError);
    }
    fs::rename(root.Path() / "data", root.Path() / "moved");
    // data is now a link to its own moved folder, so it leads to the same file as before; a fresh
    // cache must still refuse it.
    fs::create_directory_symlink(root.Path() / "moved", root.Path() / "data");
    {
        const base::ConfinedFolderCache later;
        try {
            base::ConfinedFile::Reopen(top, "data/x.upd", identity);
            ADD_FAILURE() << "no error";
        } catch (const base::ConfinedFileError& error) {
            // Detail names the offending folder alone, without the target's name in front.
            EXPECT_EQ(error.Detail(), top + "/data is a link, not followed");
        }
    }
    // No refused create or reopen left anything in the folder the links point to.
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

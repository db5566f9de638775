/*
 * Tests FileList and the filelist free functions Compare, Apply and RecordInstalled. FileList
 * walks an install root into FileEntry records holding an index, a backslash-joined name, size,
 * write time, digest, a required flag and optional content. The Rebuild tests build real trees in
 * a TempFolder and check the result against a walk and hash done here with boost::filesystem and
 * base::HashFile. The reconciliation tests work on in-memory entries made by Entry and Digest,
 * filtering or updating a remote list against a local one. The last test checks that the FileList
 * members set the modified flag only when their records change.
 */
#include "update/FileList.hpp"

#include "support/Files.hpp"

#include "base/HashFile.hpp"
#include "support/Patterns.hpp"
#include "update/FileName.hpp"
#include "update/ListOperations.hpp"
#include <boost/filesystem/operations.hpp>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>

namespace fs = boost::filesystem;

namespace {

// A fake digest of 32 copies of one byte, the same length as the real digests checked in
// LoadsContentsWhenAsked; different fill values give different digests.
std::vector<std::uint8_t> Digest(std::uint8_t fill)
{
    return std::vector<std::uint8_t>(32, fill);
}

// Size is fixed at 10 and writeTime is left at its default, so a test that sees another size or
// time knows it came from elsewhere; index defaults to 0 where position does not matter.
FileEntry Entry(const std::string& name, std::vector<std::uint8_t> digest, bool required,
                std::uint16_t index = 0)
{
    FileEntry entry;
    entry.index = index;
    entry.name = name;
    entry.size = 10;
    entry.digest = std::move(digest);
    entry.required = required;
    return entry;
}

} // namespace

TEST(FileListConstruction, ARootThatIsNoDirectoryFailsWithNotADirectory)
{
    testsupport::TempFolder tree;
    tree.Write("file", "x");
    // A missing path and a path to a regular file must both fail the same way: ENOTDIR, path1
    // equal to the root as given, and the root quoted in the message.
    for (const std::string& root : {(tree.Path() / "missing").string(), (tree.Path() / "file").string()}) {
        try {
            FileList list(root);
            ADD_FAILURE() << "no error for " << root;
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code().value(), ENOTDIR);
            EXPECT_EQ(error.path1().string(), root);
            EXPECT_NE(std::string(error.what()).find(root), std::string::npos);
        }
    }
    // An existing directory constructs without walking it, so a new list is empty, unmodified and
    // has a default version until Rebuild is called.
    FileList list(tree.Text());
    EXPECT_TRUE(list.Entries().empty());
    EXPECT_FALSE(list.IsModified());
    EXPECT_EQ(list.GetVersion(), aus::Version{});
}

TEST(FileListRebuild, ListsRegularFilesWithBackslashNamesButNotTheRootUpdaterFiles)
{
    testsupport::TempFolder tree;
    tree.Write("Update.db", "cache");
    tree.Write("Release.sig", "statement");
    tree.Write("Release.db", "record");
    tree.Write("sub/Release.sig", "a game file");
    tree.Write("manifest", "");
    tree.Write("update.db", "other case");
    tree.Write("sub/Update.db", "not the cache");
    tree.Write("sub/deeper/file.bin", "deep");
    tree.Write("top.txt", "abc");
    fs::create_directories(tree.Path() / "empty");
    fs::create_symlink(tree.Path() / "top.txt", tree.Path() / "link.txt");
    fs::create_symlink(tree.Path() / "nowhere", tree.Path() / "dangling");
    // A link to a directory is not walked into: its files would be listed twice.
    fs::create_directory_symlink(tree.Path() / "sub", tree.Path() / "linked-dir");
    // Gives top.txt a known write time so that the entry's writeTime can be checked against a
    // fixed value, not only against the file.
    tree.SetWriteTime("top.txt", 1600000000);

    FileList list(tree.Text());
    // The false argument leaves content unloaded, as the empty content checked below shows.
    // Rebuild marks the list modified.
    list.Rebuild(false, 0);
    EXPECT_TRUE(list.IsModified());

    // Keyed by name so the expected set is checked in sorted byte order, independent of walk
    // order, which the next test covers.
    std::map<std::string, const FileEntry*> byName;
    for (const FileEntry& entry : list.Entries()) {
        byName[entry.name] = &entry;
    }
    std::vector<std::string> names;
    for (const auto& [name, entry] : byName) {
        names.push_back(name);
    }
    // Only the root's Update.db, Release.sig and Release.db are left out, matched with exact case:
    // "update.db" and the same names in "sub" are listed. The file link is listed; the dangling
    // link, the empty folder and the folder link are not.
    EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "manifest", "sub\\Release.sig", "sub\\Update.db",
                                               "sub\\deeper\\file.bin", "top.txt", "update.db"}));
    // Each index equals the entry's position and each rebuilt entry is required. PathOfName turns
    // the backslash name back into a path for the size, time and digest checks.
    for (std::size_t i = 0; i < list.Entries().size(); ++i) {
        const FileEntry& entry = list.Entries()[i];
        EXPECT_EQ(entry.index, i);
        EXPECT_TRUE(entry.required);
        EXPECT_TRUE(entry.content.empty());
        EXPECT_EQ(entry.size, fs::file_size(PathOfName(tree.Path(), entry.name)));
        EXPECT_EQ(entry.writeTime, fs::last_write_time(PathOfName(tree.Path(), entry.name)));
        EXPECT_EQ(entry.digest, base::HashFile(PathOfName(tree.Path(), entry.name).string()));
    }
    const FileEntry& top = *byName.at("top.txt");
    EXPECT_EQ(top.writeTime, 1600000000);
    // Pins the digest of top.txt to a fixed hex value, so the check does not rely on
    // base::HashFile alone.
    EXPECT_EQ(testsupport::Hex(top.digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The link's entry is hashed through to the file it points at, giving the same digest as
    // top.txt.
    EXPECT_EQ(byName.at("link.txt")->digest, top.digest);
}

TEST(FileListRebuild, ListsInTheOrderOfADepthFirstWalkOfTheDirectoryListings)
{
    testsupport::TempFolder tree;
    // The names are written in no particular order, so only the iterator's own order can make the
    // lists match.
    for (const char* name : {"b/z", "a", "b/c/d", "b/c/e/f", "g", "b/a", "h/i", "c", "b/c/0"}) {
        tree.Write(name, name);
    }
    std::vector<std::string> walked;
    // The expected order is exactly what recursive_directory_iterator yields, with '/' turned into
    // '\\'; the list must not sort its entries.
    for (fs::recursive_directory_iterator it(tree.Path()), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            std::string name = fs::relative(it->path(), tree.Path()).generic_string();
            std::replace(name.begin(), name.end(), '/', '\\');
            walked.push_back(name);
        }
    }
    FileList list(tree.Text());
    list.Rebuild(false, 0);
    std::vector<std::string> listed;
    for (const FileEntry& entry : list.Entries()) {
        listed.push_back(entry.name);
    }
    EXPECT_EQ(listed, walked);
}

TEST(FileListRebuild, LoadsContentsWhenAsked)
{
    testsupport::TempFolder tree;
    tree.Write("a", "first");
    tree.Write("d/b", std::string(100000, 'z'));
    FileList list(tree.Text());
    // Passing true loads each file's bytes into content, here also for a 100000-byte file in a
    // subfolder; the digest is still filled in.
    list.Rebuild(true, 16);
    ASSERT_EQ(list.Entries().size(), 2u);
    for (const FileEntry& entry : list.Entries()) {
        // Entry names use '\\' while tree.Read takes the '/' path, hence the explicit mapping of
        // "d\\b" to "d/b".
        EXPECT_EQ(entry.content, tree.Read(entry.name == "a" ? "a" : "d/b"));
        EXPECT_EQ(entry.digest.size(), 32u);
    }
}

TEST(FileListRebuild, FilesNamedWithABackslashAreLeftOut)
{
    testsupport::TempFolder tree;
    tree.Write("plain", "1");
    // A backslash in a name on disk would read as a level separator in a listed name. Such a file,
    // and everything under such a folder, is left out.
    tree.Write("odd\\name", "2");
    tree.Write("odd\\dir/inner", "3");
    FileList list(tree.Text());
    list.Rebuild(false, 0);
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries()[0].name, "plain");
}

// A few thousand files in nested directories, hashed on every core, against a
// walk and hash done here one file at a time.
TEST(FileListRebuild, ParallelRebuildEqualsAOneThreadRebuild)
{
    testsupport::TempFolder tree;
    // 30 folders of 100 files, with every third folder's files one level lower in "inner". Sizes
    // f*37+d make the files differ, and d5/big adds one larger file: 3001 entries in all.
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string dir = "d" + std::to_string(d) + (d % 3 == 0 ? "/inner" : "");
            tree.Write(dir + "/f" + std::to_string(f),
                       std::string(static_cast<std::size_t>(f * 37 + d), 'a' + d % 26));
        }
    }
    tree.Write("d5/big", std::string(300000, 'b'));

    std::vector<FileEntry> expected;
    // prefixes[k] holds the backslash-joined folder names above depth k. Resizing to depth+1 drops
    // prefixes of folders the walk has left. For example, d0 at depth 0 pushes "d0\\", d0/inner at
    // depth 1 pushes "d0\\inner\\", and d0/inner/f0 at depth 2 becomes "d0\\inner\\f0".
    std::vector<std::string> prefixes{""};
    for (fs::recursive_directory_iterator it(tree.Path()), end; it != end; ++it) {
        const auto depth = static_cast<std::size_t>(it.depth());
        prefixes.resize(depth + 1);
        const std::string component = it->path().filename().string();
        if (fs::is_directory(it->status())) {
            prefixes.push_back(prefixes[depth] + component + "\\");
            continue;
        }
        FileEntry entry;
        // The expected index is the position in walk order, cast to the 16-bit index type as the
        // list does.
        entry.index = static_cast<std::uint16_t>(expected.size());
        entry.name = prefixes[depth] + component;
        entry.size = fs::file_size(it->path());
        entry.writeTime = fs::last_write_time(it->path());
        entry.digest = base::HashFile(it->path().string());
        expected.push_back(entry);
    }

    FileList list(tree.Text());
    list.Rebuild(false, 0);
    ASSERT_EQ(list.Entries().size(), expected.size());
    ASSERT_EQ(expected.size(), 3001u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const FileEntry& got = list.Entries()[i];
        EXPECT_EQ(got.index, expected[i].index);
        EXPECT_EQ(got.name, expected[i].name);
        EXPECT_EQ(got.size, expected[i].size);
        EXPECT_EQ(got.writeTime, expected[i].writeTime);
        EXPECT_EQ(got.digest, expected[i].digest) << got.name;
        EXPECT_TRUE(got.required);
    }
}

TEST(FileListRebuild, SixtyFiveThousandFiveHundredThirtySeventhFileOverflowsTheIndex)
{
    testsupport::TempFolder tree;
    // 65536 files, 4096 per folder in 16 folders, so no single folder holds them all.
    constexpr int perDirectory = 4096;
    // A folder is created when i reaches a multiple of perDirectory, before its first file is
    // written.
    for (int i = 0; i < 65536; ++i) {
        const fs::path dir = tree.Path() / std::to_string(i / perDirectory);
        if (i % perDirectory == 0) {
            fs::create_directory(dir);
        }
        // Opening the stream as a temporary creates an empty file.
        std::ofstream((dir / std::to_string(i % perDirectory)).string());
    }
    FileList list(tree.Text());
    list.Rebuild(false, 65536);
    ASSERT_EQ(list.Entries().size(), 65536u);
    // 65536 entries use every 16-bit index from 0 to 65535.
    EXPECT_EQ(list.Entries().back().index, 65535);

    // A 65537th file has no 16-bit index, so the next Rebuild must throw boost's positive_overflow
    // instead of wrapping around.
    tree.Write("one-more", "");
    try {
        list.Rebuild(false, 0);
        ADD_FAILURE() << "no overflow";
    } catch (const boost::numeric::positive_overflow& error) {
        EXPECT_STREQ(error.what(), "bad numeric conversion: positive overflow");
    }
}

TEST(FileListRebuildKnown, ReusesTheDigestsOfUnchangedFilesOnly)
{
    testsupport::TempFolder tree;
    tree.Write("same", "same");
    tree.Write("touched", "touched");
    tree.Write("resized", "resized");
    tree.Write("unhashed", "unhashed");
    tree.Write("new", "new");
    FileList known(tree.Text());
    known.Rebuild(false, 0);
    // Digests that no file has: only a reused digest can carry them over.
    std::vector<FileEntry> records;
    for (FileEntry entry : known.Entries()) {
        entry.digest = Digest(0x11);
        if (entry.name == "touched") {
            entry.writeTime -= 10;
        } else if (entry.name == "resized") {
            entry.size += 1;
        } else if (entry.name == "unhashed") {
            entry.digest.resize(31);
        } else if (entry.name == "new") {
            continue;
        }
        records.push_back(entry);
    }
    // Assign replaces the rebuilt entries with the altered records that the second list reuses
    // from.
    known.Assign(records);

    FileList list(tree.Text());
    // Only "same" keeps the fake digest. A digest is reused only when a record of that name has
    // equal size and time and a full-length digest; every other file is hashed again.
    list.Rebuild(known);
    ASSERT_EQ(list.Entries().size(), 5u);
    for (const FileEntry& entry : list.Entries()) {
        if (entry.name == "same") {
            EXPECT_EQ(entry.digest, Digest(0x11));
        } else {
            EXPECT_EQ(entry.digest, base::HashFile(PathOfName(tree.Path(), entry.name).string()))
                << entry.name;
        }
    }
}

TEST(FileListCompare, KeepsOnlyEntriesThatNeedWork)
{
    // Local holds two "twice" entries; only the first, with Digest(5), is compared, so the remote
    // Digest(6) differs.
    const std::vector<FileEntry> local = {
        Entry("same", Digest(1), true),
        Entry("differs", Digest(2), true),
        Entry("optional-differs", Digest(3), true),
        Entry("optional-same", Digest(4), true),
        Entry("unreadable", {}, true),
        Entry("both-empty", {}, true),
        Entry("twice", Digest(5), true),
        Entry("twice", Digest(6), true),
    };
    std::vector<FileEntry> remote = {
        Entry("same", Digest(1), true, 0),
        Entry("differs", Digest(9), true, 1),
        Entry("optional-differs", Digest(9), false, 2),
        Entry("optional-same", Digest(4), false, 3),
        Entry("missing-required", Digest(9), true, 4),
        Entry("missing-optional", Digest(9), false, 5),
        Entry("unreadable", Digest(9), true, 6),
        Entry("both-empty", {}, true, 7),
        Entry("twice", Digest(6), true, 8),
        Entry("SAME", Digest(1), true, 9),
    };
    // Compare filters remote in place and returns true because it removed entries. It drops names
    // whose local digest matches and remote entries that are not required and either match or are
    // missing locally. It keeps differing entries even when not required, missing required ones,
    // and ones whose local digest is empty. Names match with exact case, so "SAME" is kept.
    EXPECT_TRUE(filelist::Compare(remote, local));
    std::vector<std::string> kept;
    for (const FileEntry& entry : remote) {
        kept.push_back(entry.name);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"differs", "optional-differs", "missing-required", "unreadable",
                                              "twice", "SAME"}));

    std::vector<FileEntry> nothingToRemove = {Entry("new", Digest(1), true)};
    // Nothing is removed here, so Compare returns false and leaves the vector as it was.
    EXPECT_FALSE(filelist::Compare(nothingToRemove, local));
    EXPECT_EQ(nothingToRemove.size(), 1u);
}

TEST(FileListApply, AppendsMissingNamesWithoutTimeOrDigest)
{
    std::vector<FileEntry> local = {Entry("kept", Digest(1), true, 0)};
    // "kept" is already local, so only "added" should be appended, once, from its first remote
    // entry (index 41, not required).
    std::vector<FileEntry> remote = {Entry("kept", Digest(2), false, 40),
                                     Entry("added", Digest(3), false, 41),
                                     Entry("added", Digest(4), true, 42)};
    remote[1].writeTime = 77;

    // The existing local entry keeps its digest and required flag. The appended entry takes name,
    // index, size and required from remote, but writeTime is zeroed and the digest cleared, since
    // no installed file backs them yet.
    EXPECT_TRUE(filelist::Apply(local, remote));
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].digest, Digest(1));
    EXPECT_TRUE(local[0].required);
    const FileEntry& added = local[1];
    EXPECT_EQ(added.name, "added");
    EXPECT_EQ(added.index, 41);
    EXPECT_EQ(added.size, 10u);
    EXPECT_FALSE(added.required);
    EXPECT_EQ(added.writeTime, 0);
    EXPECT_TRUE(added.digest.empty());

    auto unchanged = local;
    // Every remote name is now local, so a second Apply adds nothing and returns false.
    EXPECT_FALSE(filelist::Apply(unchanged, remote));
    EXPECT_EQ(unchanged.size(), 2u);
}

TEST(FileListRecordInstalled, TheFirstEntryOfEachInstalledNameTakesItsDigestSizeAndTime)
{
    std::vector<FileEntry> local = {Entry("old", Digest(1), true), Entry("twice", Digest(2), true),
                                    Entry("twice", Digest(3), true), Entry("untouched", Digest(4), true)};
    std::vector<FileEntry> remote = {Entry("twice", Digest(5), true), Entry("old", Digest(6), true),
                                     Entry("untouched", Digest(7), false), Entry("unknown", Digest(8), true)};
    // A distinct size on the remote "twice" shows that size is copied too.
    remote[0].size = 55;
    std::vector<std::string> asked;
    // Each call records the name asked for and returns 1000 plus the call count, so the returned
    // times show the order of calls.
    const auto writeTimeOf = [&asked](const FileEntry& entry) {
        asked.push_back(entry.name);
        return std::int64_t{1000 + static_cast<std::int64_t>(asked.size())};
    };
    // RecordInstalled walks remote in order, and for each required entry whose name is local it
    // updates the first local entry of that name. The callback runs for "twice" and then "old",
    // giving times 1001 and 1002. "untouched" is not required and "unknown" is not local, so both
    // are skipped and no entry is added.
    EXPECT_TRUE(filelist::RecordInstalled(local, remote, writeTimeOf));

    ASSERT_EQ(local.size(), 4u);
    EXPECT_EQ(local[0].digest, Digest(6));
    EXPECT_EQ(local[0].writeTime, 1002);
    EXPECT_EQ(local[1].digest, Digest(5));
    EXPECT_EQ(local[1].size, 55u);
    EXPECT_EQ(local[1].writeTime, 1001);
    EXPECT_EQ(local[2].digest, Digest(3)) << "only the first of a name";
    EXPECT_EQ(local[3].digest, Digest(4)) << "not installed: not required";
    EXPECT_EQ(asked, (std::vector<std::string>{"twice", "old"}));

    const std::vector<FileEntry> notRequired = {Entry("old", Digest(9), false)};
    // A remote list with no required entries changes nothing, so the call returns false.
    EXPECT_FALSE(filelist::RecordInstalled(local, notRequired, writeTimeOf));
}

// The members change `modified` only when their records changed, and never
// touch the list they are given.
TEST(FileListMembers, MarkTheListModifiedOnlyWhenTheyChangedIt)
{
    testsupport::TempFolder tree;
    // Save leaves a freshly assigned list unmodified, so each list starts from a clean flag.
    const auto saved = [&tree](std::vector<FileEntry> records) {
        FileList list(tree.Text());
        list.Assign(std::move(records));
        EXPECT_TRUE(list.Save());
        return list;
    };
    FileList local = saved({Entry("kept", Digest(1), true)});
    FileList sameRemote = saved({Entry("kept", Digest(1), true)});
    FileList newRemote = saved({Entry("new", Digest(2), true)});

    // Nothing in newRemote matches local, so Compare removes nothing and the flag stays clear.
    // Local, the argument, is never changed.
    newRemote.Compare(local);
    EXPECT_FALSE(newRemote.IsModified());
    sameRemote.Compare(local);
    EXPECT_TRUE(sameRemote.IsModified());
    EXPECT_TRUE(sameRemote.Entries().empty());
    EXPECT_FALSE(local.IsModified());
    EXPECT_EQ(local.Entries().size(), 1u);

    // Apply with a name local already has appends nothing; RecordInstalled for a name local lacks
    // updates nothing, so the flag stays clear.
    local.Apply(saved({Entry("kept", Digest(3), true)}));
    EXPECT_FALSE(local.IsModified());
    local.RecordInstalled(saved({Entry("new", Digest(3), true)}), [](const FileEntry&) { return 1; });
    EXPECT_FALSE(local.IsModified());
    // "new" is appended, so the list is modified; Save clears the flag again before
    // RecordInstalled sets it.
    local.Apply(newRemote);
    EXPECT_TRUE(local.IsModified());
    ASSERT_TRUE(local.Save());
    local.RecordInstalled(newRemote, [](const FileEntry&) { return 1; });
    EXPECT_TRUE(local.IsModified());
    EXPECT_EQ(local.Entries().size(), 2u);
    EXPECT_EQ(newRemote.Entries().size(), 1u);

    // TakeEntries hands over the records and leaves the list empty.
    const auto taken = local.TakeEntries();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(local.Entries().empty());
}

/*
 * Tests the launcher's file-list cache: the encoder and decoder of its masked byte layout, and
 * FileList's save, load, read and rebuild over a temporary folder. CacheBytes builds the expected
 * plain layout field by field with little-endian integers and masks each byte with CacheMask, so
 * the tests spell out what is on disk apart from the codec. The fixture writes such bytes as the
 * cache file. Load then checks each record against the files in the folder. It keeps the stored
 * digest only when size and write time still match and the record is older than the cache file,
 * hashes the file again otherwise, and drops records whose file is gone.
 */
#include "update/FileList.hpp"

#include "base/Log.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/Patterns.hpp"
#include "update/CacheCodec.hpp"
#include "update/CacheFormat.hpp"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// The plain bytes of a cache in the stored layout, before masking.
class CacheBytes
{
public:
    // Each integer helper appends v lowest byte first in the stated width and returns the builder,
    // so calls chain.
    CacheBytes& U8(std::uint8_t v) { return Int(v, 1); }
    CacheBytes& U16(std::uint16_t v) { return Int(v, 2); }
    CacheBytes& U32(std::uint32_t v) { return Int(v, 4); }
    CacheBytes& U64(std::uint64_t v) { return Int(v, 8); }
    // A uint32 byte count, then the raw bytes; an empty string becomes four zero bytes.
    CacheBytes& Counted(const std::string& s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // One record in stored order: index, counted name, size, write time as its two's-complement
    // bits, counted digest, and a required byte of 1 or 0. For example, time -2 becomes the eight
    // bytes FE FF FF FF FF FF FF FF.
    CacheBytes& Record(std::uint16_t index, const std::string& name, std::uint64_t size, std::int64_t time,
                       const std::string& digest, bool required)
    {
        return U16(index)
            .Counted(name)
            .U64(size)
            .U64(static_cast<std::uint64_t>(time))
            .Counted(digest)
            .U8(required);
    }
    // What the file holds: every byte XORed with CacheMask, with no byte depending on its
    // neighbours.
    std::vector<std::uint8_t> Masked() const
    {
        std::vector<std::uint8_t> masked = bytes;
        for (std::uint8_t& b : masked) {
            b ^= CacheMask;
        }
        return masked;
    }
    const std::vector<std::uint8_t>& Plain() const { return bytes; }

private:
    // Shifts by 8·i for i from 0 to width−1, and the cast keeps the low byte, so U16(0x1234)
    // appends 34 then 12.
    CacheBytes& Int(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

// Two records that use every field: an odd index, a name with a level and a
// blank, a size above 32 bits, a negative time, a digest of the mask's own byte.
std::vector<FileEntry> TwoRecords()
{
    // content is set only to show that it is not stored: the decoded record comes back with it
    // empty.
    FileEntry a;
    a.index = 0x1234;
    a.name = "data\\file one.bin";
    a.size = 0x0102030405060708;
    a.writeTime = -2;
    a.digest = std::vector<std::uint8_t>(32, 0xA5);
    a.required = false;
    a.content = {1, 2, 3};
    // b keeps FileEntry's defaults, which TwoRecordsStored spells as size 0, time 0, an empty
    // digest and required.
    FileEntry b;
    b.index = 7;
    b.name = "b";
    return {a, b};
}

// TwoRecords in the stored layout, written by hand: the bytes that encoding them must produce.
const CacheBytes TwoRecordsStored =
    CacheBytes()
        .U32(2)
        .Record(0x1234, "data\\file one.bin", 0x0102030405060708, -2, std::string(32, '\xA5'), false)
        .Record(7, "b", 0, 0, "", true);

class Cache : public ::testing::Test
{
protected:
    // Writes the given bytes, already masked, as the cache file of the temporary folder, replacing
    // any file there.
    void WriteCache(const std::vector<std::uint8_t>& masked)
    {
        std::ofstream((tree.Path() / CacheFileName).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(masked.data()), static_cast<std::streamsize>(masked.size()));
    }
    std::vector<std::uint8_t> CacheFile() const { return tree.Read(CacheFileName); }

    testsupport::TempFolder tree;
};

} // namespace

TEST(CacheCodec, RecordsAreMaskedByteByByteAndDecodeFieldByField)
{
    const auto records = TwoRecords();
    const auto bytes = filelist::EncodeCache(records);
    EXPECT_EQ(bytes, TwoRecordsStored.Masked());

    const auto decoded = filelist::DecodeCache(bytes);
    ASSERT_TRUE(decoded.complete);
    ASSERT_EQ(decoded.entries.size(), 2u);
    const FileEntry& ra = decoded.entries[0];
    const FileEntry& a = records[0];
    EXPECT_EQ(ra.index, a.index);
    EXPECT_EQ(ra.name, a.name);
    EXPECT_EQ(ra.size, a.size);
    EXPECT_EQ(ra.writeTime, a.writeTime);
    EXPECT_EQ(ra.digest, a.digest);
    EXPECT_EQ(ra.required, a.required);
    EXPECT_TRUE(ra.content.empty());
    EXPECT_EQ(decoded.entries[1].name, "b");
    EXPECT_TRUE(decoded.entries[1].required);

    // Bytes after the last record are not part of it.
    auto longer = bytes;
    // One trailing byte is ignored, and the decode still counts as complete.
    longer.push_back(0);
    const auto again = filelist::DecodeCache(longer);
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.entries.size(), 2u);
}

TEST(CacheCodec, AnEmptyListIsFourMaskedBytes)
{
    // An empty list is the count 0 alone, and each of its four zero bytes masks to CacheMask.
    EXPECT_EQ(filelist::EncodeCache({}), std::vector<std::uint8_t>(4, CacheMask));
    const auto decoded = filelist::DecodeCache(std::vector<std::uint8_t>(4, CacheMask));
    EXPECT_TRUE(decoded.complete);
    EXPECT_TRUE(decoded.entries.empty());
}

TEST(CacheCodec, AnyRequiredByteOtherThanZeroIsTrue)
{
    auto bytes = CacheBytes().U32(1).Record(0, "f", 0, 0, "", false).Masked();
    // The last byte is the required flag; storing 2 there still decodes as required.
    bytes.back() = 0x02 ^ CacheMask;
    const auto decoded = filelist::DecodeCache(bytes);
    ASSERT_TRUE(decoded.complete);
    EXPECT_TRUE(decoded.entries[0].required);
}

TEST(CacheCodec, BytesCutAnywhereAreIncompleteWithTheRecordsBeforeTheCut)
{
    const auto bytes = TwoRecordsStored.Masked();
    // The first record ends after the 4-byte count, the record's fixed fields, the 17-byte name
    // and the 32-byte digest. A cut at that point or later keeps one record, any earlier cut keeps
    // none, and no cut decodes as complete.
    const std::size_t firstRecordEnd = 4 + MinCacheRecordSize + 17 + 32;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const auto decoded = filelist::DecodeCache(std::span(bytes).first(cut));
        EXPECT_FALSE(decoded.complete) << "cut at " << cut;
        EXPECT_EQ(decoded.entries.size(), cut >= firstRecordEnd ? 1u : 0u) << "cut at " << cut;
    }
}

TEST(CacheCodec, HostileCountsAreIncomplete)
{
    // Counts that claim more than the bytes hold: a record count with no records or too few, a
    // name count with no name bytes, and a digest count after the time with no digest bytes. Each
    // must decode as incomplete.
    const std::vector<std::uint8_t> cases[] = {
        CacheBytes().U32(0xFFFFFFFF).Masked(),
        CacheBytes().U32(0xFFFFFFFF).Record(0, "x", 0, 0, "", true).Masked(),
        CacheBytes().U32(1).U16(0).U32(0xFFFFFFF0).Masked(),
        CacheBytes().U32(1).U16(0).Counted("x").U64(0).U64(0).U32(0xFFFFFFFF).Masked(),
    };
    for (const auto& bytes : cases) {
        EXPECT_FALSE(filelist::DecodeCache(bytes).complete);
    }
}

TEST_F(Cache, SavedListIsWrittenThroughATemporaryFileAndReadsBack)
{
    // Assign marks the list modified. Save clears that, leaves no temporary file and writes
    // exactly the hand-built bytes.
    FileList list(tree.Text());
    list.Assign(TwoRecords());
    EXPECT_TRUE(list.IsModified());
    ASSERT_TRUE(list.Save());
    EXPECT_FALSE(list.IsModified());
    EXPECT_FALSE(fs::exists(tree.Path() / CacheTempFileName));
    EXPECT_EQ(CacheFile(), TwoRecordsStored.Masked());

    FileList read(tree.Text());
    ASSERT_TRUE(read.ReadCache());
    ASSERT_EQ(read.Entries().size(), 2u);
    EXPECT_EQ(read.Entries()[0].name, "data\\file one.bin");
    EXPECT_EQ(read.Entries()[1].name, "b");
    // Reading the cache back does not mark the list modified.
    EXPECT_FALSE(read.IsModified());
}

TEST_F(Cache, EmptyListSavesFourBytesAndLoadsEmpty)
{
    FileList list(tree.Text());
    // A fresh list saves as empty, and loading that file succeeds with no entries.
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(CacheFile(), std::vector<std::uint8_t>(4, CacheMask));
    FileList loaded(tree.Text());
    EXPECT_TRUE(loaded.Load());
    EXPECT_TRUE(loaded.Entries().empty());
    EXPECT_FALSE(loaded.IsModified());
}

TEST_F(Cache, MissingCacheDoesNotLoad)
{
    FileList list(tree.Text());
    // Without a cache file, both Load and ReadCache fail.
    EXPECT_FALSE(list.Load());
    EXPECT_FALSE(list.ReadCache());
}

TEST_F(Cache, ACutCacheFailsWithTheRecordsBeforeTheCutAndARebuildListsAll)
{
    tree.Write("a", "a");
    tree.Write("b", "b");
    FileList full(tree.Text());
    // Rebuild over files a and b. Each record is then 4 + fixed fields + a 1-byte name + a 32-byte
    // digest, which gives firstRecordEnd.
    full.Rebuild(false, 0);
    ASSERT_TRUE(full.Save());
    const auto bytes = CacheFile();
    const std::size_t firstRecordEnd = 4 + MinCacheRecordSize + 1 + 32;

    // Cuts at none of the file, one byte short of the first record, just after it, and one byte
    // short of the whole. Every cut fails to load but keeps the records before it.
    for (const std::size_t cut : {std::size_t{0}, firstRecordEnd - 1, firstRecordEnd, bytes.size() - 1}) {
        WriteCache({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)});
        FileList list(tree.Text());
        EXPECT_FALSE(list.Load()) << "cut at " << cut;
        EXPECT_EQ(list.Entries().size(), cut >= firstRecordEnd ? 1u : 0u) << "cut at " << cut;
        FileList stored(tree.Text());
        EXPECT_FALSE(stored.ReadCache()) << "cut at " << cut;
    }
    // The cache is still cut one byte short of the whole, so Load fails; a rebuild from the files
    // lists both again.
    FileList list(tree.Text());
    ASSERT_FALSE(list.Load());
    list.Rebuild(false, 0);
    EXPECT_EQ(list.Entries().size(), 2u);
}

TEST_F(Cache, VanishedFilesAreDroppedWithoutMarkingTheListModified)
{
    // Older than the cache written below, so that the record is not racy.
    constexpr std::int64_t time = 1700000000;
    // kept's write time is set into the past. The other records name files that are missing, a
    // folder, a path outside the tree, or the same file spelled with a forward slash.
    tree.Write("sub/kept", "kept");
    tree.SetWriteTime("sub/kept", time);
    fs::create_directory(tree.Path() / "now-a-directory");
    // Of six records, only sub\kept names a regular file by a backslash name inside the tree;
    // sub/kept reaches the same file with a slash and is dropped too.
    WriteCache(CacheBytes()
                   .U32(6)
                   .Record(0, "gone", 1, time, std::string(32, 'g'), true)
                   .Record(1, "sub\\kept", 4, time, std::string(32, 'k'), true)
                   .Record(2, "now-a-directory", 1, time, "", true)
                   .Record(3, "..\\outside", 1, time, "", true)
                   .Record(4, "sub/kept", 4, time, "", true)
                   .Record(5, "also-gone", 1, time, "", false)
                   .Masked());
    const auto before = CacheFile();

    FileList list(tree.Text());
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries()[0].name, "sub\\kept");
    EXPECT_EQ(list.Entries()[0].index, 1);
    // An unchanged write time keeps the stored digest: the file is not read.
    EXPECT_EQ(list.Entries()[0].digest, std::vector<std::uint8_t>(32, 'k'));
    // Dropping records leaves the list unmodified and the cache file untouched.
    EXPECT_FALSE(list.IsModified());
    EXPECT_EQ(CacheFile(), before);
}

// Files are looked up folder by folder: records that leave a folder and come
// back to it, a folder that is gone and a file where a folder was each find
// what a lookup by full path finds.
TEST_F(Cache, RecordsInAnyFolderOrderAreCheckedAgainstTheirOwnFolder)
{
    // Older than the cache written below, so that no record is racy.
    constexpr std::int64_t time = 1700000000;
    // d is a file, so d\v cannot be found inside it. No c folder exists, and a\gone is missing.
    tree.Write("a/x", "x");
    tree.Write("b/y", "yy");
    tree.Write("a/z", "zzz");
    tree.Write("a/deep/q", "qqqq");
    tree.Write("d", "not a folder");
    tree.Write("top", "t");
    // Only the files that have records get the old time; d has none.
    for (const char* name : {"a/x", "b/y", "a/z", "a/deep/q", "top"}) {
        fs::last_write_time(tree.Path() / name, time);
    }
    // Records leave folder a and come back to it after b, c and d, and go deeper under a. Each
    // stored digest is 32 copies of '0' plus the index.
    WriteCache(CacheBytes()
                   .U32(8)
                   .Record(0, "a\\x", 1, time, std::string(32, '0'), true)
                   .Record(1, "b\\y", 2, time, std::string(32, '1'), true)
                   .Record(2, "c\\w", 1, time, std::string(32, '2'), true)
                   .Record(3, "a\\z", 3, time, std::string(32, '3'), true)
                   .Record(4, "d\\v", 1, time, std::string(32, '4'), true)
                   .Record(5, "a\\deep\\q", 4, time, std::string(32, '5'), true)
                   .Record(6, "top", 1, time, std::string(32, '6'), true)
                   .Record(7, "a\\gone", 1, time, std::string(32, '7'), true)
                   .Masked());

    FileList list(tree.Text());
    ASSERT_TRUE(list.Load());
    std::vector<std::string> kept;
    for (const auto& entry : list.Entries()) {
        kept.push_back(entry.name);
        // A kept entry carrying another record's digest would fail here, since each digest encodes
        // its own index.
        EXPECT_EQ(entry.digest, std::vector<std::uint8_t>(32, static_cast<std::uint8_t>('0' + entry.index)))
            << entry.name;
    }
    // Kept records stay in stored order, with c\w, d\v and a\gone dropped.
    EXPECT_EQ(kept, (std::vector<std::string>{"a\\x", "b\\y", "a\\z", "a\\deep\\q", "top"}));
    EXPECT_FALSE(list.IsModified());
}

// A large cache is checked in runs of records on several threads: across
// the runs' edges, with folders revisited out of order, every record still
// finds its own file, the gone ones are dropped and the kept ones keep their
// order and only the changed ones are hashed.
TEST_F(Cache, ALargeCacheKeepsEveryRecordThatALookupByFullPathKeeps)
{
    constexpr std::int64_t time = 1700000000;
    // 1200 records over 37 folders, so a folder recurs every 37 records: i = 3 and i = 40 share
    // folder f3.
    constexpr int Records = 1200;
    constexpr int Folders = 37;
    CacheBytes stored = CacheBytes().U32(Records);
    std::vector<std::string> expected;
    for (int i = 0; i < Records; ++i) {
        const std::string folder = "f" + std::to_string(i % Folders);
        const std::string file = "r" + std::to_string(i);
        // Every fifth record from i = 3 has no file. Every seventh from i = 1 is stored with size
        // 4 against a 3-byte file, so it must be hashed again. For example, i = 1 is changed and
        // kept, while i = 3 is gone.
        const bool gone = i % 5 == 3;
        const bool changed = i % 7 == 1;
        if (!gone) {
            tree.Write(folder + "/" + file, "abc");
            tree.SetWriteTime(folder + "/" + file, time);
            expected.push_back(folder + "\\" + file);
        }
        stored.Record(static_cast<std::uint16_t>(i), folder + "\\" + file, changed ? 4 : 3, time,
                      std::string(32, 'x'), true);
    }
    WriteCache(stored.Masked());

    FileList list(tree.Text());
    ASSERT_TRUE(list.Load());
    std::vector<std::string> kept;
    for (const FileEntry& entry : list.Entries()) {
        kept.push_back(entry.name);
        const bool changed = entry.index % 7 == 1;
        // Changed records carry the expected digest of the three bytes abc. The others keep the
        // stored 'x' digest, showing they were not read.
        EXPECT_EQ(testsupport::Hex(entry.digest),
                  changed ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                          : testsupport::Hex(std::vector<std::uint8_t>(32, 'x')))
            << entry.name;
        // Sizes are the file's own 3 bytes, even where 4 was stored.
        EXPECT_EQ(entry.size, 3u) << entry.name;
    }
    EXPECT_EQ(kept, expected);
    // Hashing again marks the list modified.
    EXPECT_TRUE(list.IsModified());
}

// A record is trusted only while its file keeps the stored write time and
// size; a file swapped for another with its write time set back still
// differs in size.
TEST_F(Cache, LoadHashesAgainAFileWhoseWriteTimeOrSizeDiffersFromItsRecord)
{
    // Each case gives the file content, the size and time stored in its record, and whether Load
    // must hash the file again.
    struct Case
    {
        const char* name;
        std::string content;
        std::uint64_t storedSize;
        std::int64_t storedTime;
        bool hashedAgain;
    };
    constexpr std::int64_t diskTime = 1700000000;
    // Every file is set to diskTime, and a case is hashed again when its stored size or time
    // differs from the file's. swapped-time-set-back keeps the time but claims 999 bytes.
    const Case cases[] = {
        {"unchanged", "same", 4, diskTime, false},
        {"touched", "abc", 3, 1600000000, true},
        {"swapped-time-set-back", "abc", 999, diskTime, true},
        {"both", "abc", 999, 1600000000, true},
    };
    CacheBytes stored = CacheBytes().U32(std::size(cases));
    for (const Case& c : cases) {
        tree.Write(c.name, c.content);
        tree.SetWriteTime(c.name, diskTime);
        stored.Record(0, c.name, c.storedSize, c.storedTime, std::string(32, 'x'), false);
    }
    WriteCache(stored.Masked());

    FileList list(tree.Text());
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(list.Entries().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const FileEntry& entry = list.Entries()[i];
        SCOPED_TRACE(c.name);
        if (c.hashedAgain) {
            EXPECT_EQ(testsupport::Hex(entry.digest),
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
            EXPECT_EQ(entry.size, c.content.size());
            EXPECT_EQ(entry.writeTime, diskTime);
        } else {
            EXPECT_EQ(entry.digest, std::vector<std::uint8_t>(32, 'x'));
        }
        // required comes from the record, whether or not the file was hashed again.
        EXPECT_FALSE(entry.required);
    }
    EXPECT_TRUE(list.IsModified());

    // The fresh size and time are stored, so the next start hashes nothing.
    ASSERT_TRUE(list.Save());
    FileList again(tree.Text());
    ASSERT_TRUE(again.Load());
    EXPECT_FALSE(again.IsModified());
    // Index 1 is the touched case, and its fresh digest survives the round trip.
    EXPECT_EQ(again.Entries()[1].digest, list.Entries()[1].digest);
}

TEST_F(Cache, AppliedEntriesAreSavedWithoutDigestAndHashedByTheNextLoad)
{
    // The file exists with content abc, but the entry comes from a remote list with a made-up
    // digest.
    tree.Write("new", "abc");
    FileList local(tree.Text());
    FileList remote(tree.Text());
    FileEntry entry;
    entry.index = 3;
    entry.name = "new";
    entry.size = 3;
    entry.digest = std::vector<std::uint8_t>(32, 1);
    remote.Assign({entry});
    local.Apply(remote);
    ASSERT_TRUE(local.Save());
    // Apply leaves the entry stored with time 0, an empty digest and required set, not with the
    // remote's digest.
    EXPECT_EQ(CacheFile(), CacheBytes().U32(1).Record(3, "new", 3, 0, "", true).Masked());

    // The stored entry is hashed on load, so the list comes back modified with the digest of abc.
    FileList next(tree.Text());
    ASSERT_TRUE(next.Load());
    EXPECT_TRUE(next.IsModified());
    EXPECT_EQ(testsupport::Hex(next.Entries()[0].digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Cache, FailedSaveReportsFalseAndKeepsTheOldCache)
{
    testsupport::LogCapture log;
    const std::string temporary = (tree.Path() / CacheTempFileName).string();
    FileList list(tree.Text());
    // The first save succeeds, giving an old cache to compare with.
    ASSERT_TRUE(list.Save());
    const auto old = CacheFile();
    FileEntry entry;
    entry.name = "x";
    list.Assign({entry});

    // The temporary file cannot be created.
    fs::create_directory(tree.Path() / CacheTempFileName);
    // Save returns false, keeps the list modified, leaves the cache as it was and logs one line
    // naming the open call and the temporary path.
    EXPECT_FALSE(list.Save());
    EXPECT_TRUE(list.IsModified());
    EXPECT_EQ(CacheFile(), old);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_THAT(log.Messages()[0], ::testing::StartsWith("open " + temporary + ": "));
#ifndef _WIN32
    // Windows words the system's reason its own way.
    EXPECT_EQ(log.Messages()[0], "open " + temporary + ": Is a directory");
#endif
    // Clears the blocking folder so the next save gets past the open.
    fs::remove(tree.Path() / CacheTempFileName);

    // The rename over the cache fails.
    fs::remove(tree.Path() / CacheFileName);
    // The cache's name now holds a folder with a file in it, so renaming the finished temporary
    // file onto it fails.
    tree.Write(std::string(CacheFileName) + "/keep", "x");
    EXPECT_FALSE(list.Save());
    EXPECT_TRUE(list.IsModified());
    EXPECT_TRUE(fs::is_directory(tree.Path() / CacheFileName));
    // After the failed rename, the temporary file is gone and the folder stays.
    EXPECT_FALSE(fs::exists(tree.Path() / CacheTempFileName));
    ASSERT_EQ(log.Messages().size(), 2u);
    EXPECT_THAT(log.Messages()[1], ::testing::StartsWith("rename " + temporary + ": "));
#ifndef _WIN32
    EXPECT_EQ(log.Messages()[1], "rename " + temporary + ": Is a directory");
#endif
}

// Write times are stored in whole seconds, so a file rewritten in the second
// its record was stored keeps its size and time. A record not older than the
// cache file itself is hashed again, both when the launcher loads its cache
// and when a list is rebuilt over cached records (the server's snapshot).
TEST_F(Cache, RecordsNotOlderThanTheCacheFileAreHashedAgain)
{
    // Each case gives the file time relative to the cache file's time and whether the record must
    // be hashed again.
    struct Case
    {
        const char* name;
        std::int64_t fileTimeFromCache;
        bool hashedAgain;
    };
    const Case cases[] = {
        {"a-second-before", -1, false},
        {"the-same-second", 0, true},
        {"after", 5, true},
    };
    constexpr std::int64_t cacheTime = 1700000000;
    const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::vector<std::uint8_t> staleDigest(32, 'x');
    CacheBytes stored = CacheBytes().U32(std::size(cases));
    for (const Case& c : cases) {
        tree.Write(c.name, "abc");
        // Each record stores exactly its file's size and time, so only its age against the cache
        // file decides.
        tree.SetWriteTime(c.name, cacheTime + c.fileTimeFromCache);
        stored.Record(0, c.name, 3, cacheTime + c.fileTimeFromCache, std::string(32, 'x'), false);
    }
    WriteCache(stored.Masked());
    // The cache file's own time is set after writing it, and record times are compared with this.
    tree.SetWriteTime(CacheFileName, cacheTime);

    FileList loaded(tree.Text());
    ASSERT_TRUE(loaded.Load());
    FileList known(tree.Text());
    ASSERT_TRUE(known.ReadCache());
    FileList rebuilt(tree.Text());
    // Rebuild is given the records read from the cache and is expected to return 2, as many as the
    // cases marked hashedAgain.
    EXPECT_EQ(rebuilt.Rebuild(known), 2u);

    for (const FileList* list : {&loaded, &rebuilt}) {
        ASSERT_EQ(list->Entries().size(), std::size(cases));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto entry = std::find_if(list->Entries().begin(), list->Entries().end(),
                                            [&](const FileEntry& e) { return e.name == c.name; });
            ASSERT_NE(entry, list->Entries().end());
            if (c.hashedAgain) {
                EXPECT_EQ(testsupport::Hex(entry->digest), abcDigest);
            } else {
                EXPECT_EQ(entry->digest, staleDigest);
            }
            // Hashing again keeps the file's own time.
            EXPECT_EQ(entry->writeTime, cacheTime + c.fileTimeFromCache);
        }
    }
    EXPECT_TRUE(loaded.IsModified());

    // Stored again now, long after the files' times, the records are trusted.
    ASSERT_TRUE(loaded.Save());
    FileList again(tree.Text());
    ASSERT_TRUE(again.Load());
    EXPECT_FALSE(again.IsModified());
}

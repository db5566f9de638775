/*
 * Tests DownloadRecord, the file Downloads.db that lists .upd names one per line. Encode writes a
 * heading line, the names in byte order and an end line; Decode accepts only that exact shape and
 * throws DamagedRecordError otherwise. An instance reads the file, is changed with Add, Remove and
 * KeepOnly, and writes it back through a temporary file. A damaged or odd object in the file's
 * place is logged and read as empty, and the next save replaces or removes it unless it is a
 * folder.
 */
#include "update/DownloadRecord.hpp"

#include "support/Files.hpp"
#include "support/LogCapture.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>

#include <sys/stat.h>

namespace {

namespace fs = boost::filesystem;

using Names = std::unordered_set<std::string>;

// Names with a subfolder, a doubled blank, non-ASCII bytes, a name starting with end and one
// ending .upd.upd; each survives a round trip.
const Names SomeNames = {
    "game.dat.upd", "data\\big.bin.upd", "name with  blanks.upd", "data\\\xC3\xA9t\xC3\xA9.upd",
    "end.upd",      "x.upd.upd"};

TEST(DownloadRecord, NamesReadBackAsWrittenInByteOrder)
{
    EXPECT_EQ(DownloadRecord::Decode(DownloadRecord::Encode(SomeNames)), SomeNames);
    // Names are sorted by byte order: a.upd, then a\c.upd because the dot sorts before the
    // backslash, then b.upd.
    EXPECT_EQ(DownloadRecord::Encode({"b.upd", "a\\c.upd", "a.upd"}),
              "aus downloads 1\na.upd\na\\c.upd\nb.upd\nend\n");
    // A heading and end line with no names is an empty set, not damage.
    EXPECT_EQ(DownloadRecord::Decode("aus downloads 1\nend\n"), Names{});
}

TEST(DownloadRecord, ARecordCutAnywhereOrForeignTextIsDamaged)
{
    const std::string whole = DownloadRecord::Encode(SomeNames);
    // Every prefix shorter than the whole record throws, the empty one included.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        // Cut right after a name's line end it is still no whole record: the end line is missing.
        EXPECT_THROW(DownloadRecord::Decode(std::string_view(whole).substr(0, length)), DamagedRecordError)
            << "cut at " << length;
    }
    // Each text breaks one rule: a wrong version or heading, text after end, a CR before a line
    // end, an empty name, a name leaving the folder or holding a doubled backslash, a name not
    // ending in lowercase .upd, or a name that is only .upd.
    const char* texts[] = {
        "",
        "aus downloads 2\nend\n",
        "aus install journal 1\nend\n",
        "aus downloads 1\nend\nx.upd\nend\n",
        "aus downloads 1\r\nend\r\n",
        "aus downloads 1\n\nend\n",
        "aus downloads 1\n..\\outside.upd\nend\n",
        "aus downloads 1\ndata\\\\x.upd\nend\n",
        "aus downloads 1\nx.upd\r\nend\n",
        "aus downloads 1\nend.txt\nend\n",
        "aus downloads 1\n.upd\nend\n",
        "aus downloads 1\nx.UPD\nend\n",
    };
    for (const char* text : texts) {
        EXPECT_THROW(DownloadRecord::Decode(text), DamagedRecordError) << text;
    }
}

TEST(DownloadRecord, IsOneFileBesideUpdateDbThatAnEmptyRecordRemoves)
{
    testsupport::TempFolder tree;
    DownloadRecord record(tree.Path());
    // The record's file is Downloads.db directly in the given folder.
    EXPECT_EQ(record.Path(), tree.Path() / "Downloads.db");
    testsupport::LogCapture log;
    record.Read();
    EXPECT_FALSE(record.Contains("a.upd"));
    // A missing file reads as empty and logs nothing.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{}) << "no record is no damage";

    record.Add("a.upd");
    record.Add("dir\\b.upd");
    record.Save();
    EXPECT_EQ(testsupport::ReadFile(record.Path()), "aus downloads 1\na.upd\ndir\\b.upd\nend\n");
    // Save writes through Downloads.db.$$$, which is gone once the record is in place.
    EXPECT_FALSE(fs::exists(tree.Path() / "Downloads.db.$$$"));

    DownloadRecord again(tree.Path());
    again.Read();
    EXPECT_TRUE(again.Contains("a.upd"));
    EXPECT_TRUE(again.Contains("dir\\b.upd"));
    // KeepOnly keeps only the intersection: other.upd was never added and is not added by it.
    again.KeepOnly({"a.upd", "other.upd"});
    EXPECT_FALSE(again.Contains("dir\\b.upd"));
    EXPECT_FALSE(again.Contains("other.upd"));
    again.Save();
    EXPECT_EQ(testsupport::ReadFile(record.Path()), "aus downloads 1\na.upd\nend\n");

    again.Remove("a.upd");
    again.Save();
    // Saving an empty record removes the file; symlink_status also catches a link left in its
    // place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record.Path())));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
}

// What can be in the place of the record. Each is logged and read as an
// empty record; what a link points to is never read or written.
struct DamagedCase
{
    // Label shown by SCOPED_TRACE.
    const char* what;
    // Builds the damaged object in a fresh folder.
    std::function<void(const testsupport::TempFolder& tree)> make;
    // A fragment the log must contain after Read.
    const char* logged;
    // Whether a record written afterwards takes its place.
    bool replaced;
};

// A record without its end line, text without the heading, a valid record padded past MaxFileSize,
// a folder, a link to a good record elsewhere, and a FIFO. Only the folder is not replaced.
const DamagedCase DamagedCases[] = {
    {"truncated", [](const auto& tree) { tree.Write("Downloads.db", "aus downloads 1\na.upd\n"); },
     "Downloads.db is damaged: no end", true},
    {"foreign text", [](const auto& tree) { tree.Write("Downloads.db", "a.upd\n"); },
     "Downloads.db is damaged: no heading", true},
    {"too large",
     [](const auto& tree) {
         tree.Write("Downloads.db", "aus downloads 1\na.upd\nend\n");
         // resize_file pads with zero bytes to one past the limit, which the logged message names.
         fs::resize_file(tree.Path() / "Downloads.db", DownloadRecord::MaxFileSize + 1);
     },
     "Downloads.db is damaged: larger than 33554432 bytes", true},
    {"a folder", [](const auto& tree) { tree.Write("Downloads.db/a.upd", "inside"); }, "Could not read ",
     false},
    {"a link to a record",
     [](const auto& tree) {
         tree.Write("elsewhere/Downloads.db", "aus downloads 1\na.upd\nend\n");
         // The link's target is a valid record holding a.upd, yet the record must still read as
         // empty.
         fs::create_symlink(tree.Path() / "elsewhere/Downloads.db", tree.Path() / "Downloads.db");
     },
     "a link in place of the file", true},
    {"a FIFO", [](const auto& tree) { ASSERT_EQ(::mkfifo((tree / "Downloads.db").c_str(), 0600), 0); },
     "not a regular file", true},
};

TEST(DownloadRecord, ADamagedRecordIsLoggedAndReadAsEmpty)
{
    for (const DamagedCase& c : DamagedCases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        c.make(tree);
        testsupport::LogCapture log;
        DownloadRecord record(tree.Path());
        record.Read();
        // None of the damaged cases exposes a.upd, not even the link whose target holds it.
        EXPECT_FALSE(record.Contains("a.upd"));
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();

        record.Add("b.upd");
        record.Save();
        const auto status = fs::symlink_status(record.Path());
        // Replaced cases end up as a regular file holding only b.upd. The folder stays with its
        // file, and the failed write is logged.
        if (c.replaced) {
            EXPECT_TRUE(fs::is_regular_file(status));
            EXPECT_EQ(testsupport::ReadFile(record.Path()), "aus downloads 1\nb.upd\nend\n");
        } else {
            EXPECT_TRUE(fs::is_directory(status));
            EXPECT_EQ(testsupport::ReadFile(tree.Path() / "Downloads.db/a.upd"), "inside");
            EXPECT_NE(log.Text().find("Could not write the record of downloads"), std::string::npos)
                << log.Text();
        }
        // Only the link case creates elsewhere, and its target must come through the read and the
        // save unchanged.
        if (fs::exists(tree.Path() / "elsewhere")) {
            EXPECT_EQ(testsupport::ReadFile(tree.Path() / "elsewhere/Downloads.db"),
                      "aus downloads 1\na.upd\nend\n");
        }
    }
}

// A record read as damaged holds nothing worth keeping: saving it without
// names removes what is there, unless that is a folder, which is no record.
TEST(DownloadRecord, ADamagedRecordGoesAtTheNextSave)
{
    for (const DamagedCase& c : DamagedCases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        c.make(tree);
        testsupport::LogCapture log;
        DownloadRecord record(tree.Path());
        record.Read();
        // Saving the empty record after a damaged read removes what was there. A folder survives,
        // so the path then exists and is a folder.
        record.Save();
        EXPECT_EQ(fs::is_directory(fs::symlink_status(record.Path())), !c.replaced);
        EXPECT_EQ(fs::exists(fs::symlink_status(record.Path())), !c.replaced);
    }
}

} // namespace

/*
 * Tests the install journal's text form and its file on disk. Encode and Decode must round-trip
 * any list of entries. Decode rejects, with DamagedJournalError, any prefix of an encoding, a
 * wrong header or version, an unknown or empty verb, text after the end line, CRLF endings, and
 * names that are absolute or climb above the root. An InstallJournal keeps Install.journal in the
 * folder it is given. Read returns nullopt when that file is absent, Write replaces the file
 * whole, and RemoveDamaged deletes whatever sits at that name without following links.
 */
#include "update/InstallJournal.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The names use backslashes, a doubled blank, non-ASCII bytes and a name made of journal keywords,
// so the encoding must not split on blanks or read a name as a verb.
const std::vector<JournalEntry> Entries = {
    {"bin\\dEveve.exe", true},
    {"data\\new\\name with  blanks.txt", false},
    {"data\\\xC3\xA9t\xC3\xA9.dat", true},
    {"replace add end", false},
};

TEST(InstallJournal, EntriesReadBackAsWritten)
{
    EXPECT_EQ(InstallJournal::Decode(InstallJournal::Encode(Entries)), Entries);
    EXPECT_EQ(InstallJournal::Decode(InstallJournal::Encode({})), std::vector<JournalEntry>{});
}

TEST(InstallJournal, AJournalCutAnywhereIsDamaged)
{
    const std::string whole = InstallJournal::Encode(Entries);
    // Every length from zero up to one short of the whole must fail, so a journal counts as
    // complete only with its final end line intact.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_THROW(InstallJournal::Decode(std::string_view(whole).substr(0, length)), DamagedJournalError)
            << "cut at " << length;
    }
}

TEST(InstallJournal, ForeignTextIsDamaged)
{
    const char* texts[] = {
        "",
        "aus install journal 2\nend\n",
        "aus install journal 1\nmove x\nend\n",
        "aus install journal 1\nreplace \nend\n",
        "aus install journal 1\nadd x\nend\nadd y\nend\n",
        "aus install journal 1\r\nend\r\n",
        // Names no served list could hold: an undo by them would leave the root.
        "aus install journal 1\nadd ..\\outside\\victim.txt\nend\n",
        "aus install journal 1\nreplace ..\\outside\\v2.txt\nend\n",
        "aus install journal 1\nadd data\\..\\..\\x\nend\n",
        "aus install journal 1\nadd /etc/passwd\nend\n",
        "aus install journal 1\nadd C:\\x\nend\n",
        "aus install journal 1\nadd \\\\server\\share\\x\nend\n",
    };
    for (const char* text : texts) {
        EXPECT_THROW(InstallJournal::Decode(text), DamagedJournalError) << text;
    }
}

TEST(InstallJournal, LivesBesideTheListCacheUntilRemoved)
{
    testsupport::TempFolder tree;
    const InstallJournal journal(tree.Path());
    EXPECT_EQ(journal.Path(), tree.Path() / "Install.journal");
    // Before any Write, Read gives nullopt, and Remove on an absent journal must not throw.
    EXPECT_EQ(journal.Read(), std::nullopt);
    journal.Remove();

    journal.Write(Entries);
    EXPECT_EQ(journal.Read(), Entries);
    // A second Write replaces the first entries rather than appending to them.
    journal.Write({{"other", false}});
    EXPECT_EQ(journal.Read(), (std::vector<JournalEntry>{{"other", false}}));
    // Nothing is left beside it from the replacement.
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(tree.Path()),
                            boost::filesystem::directory_iterator()),
              1);

    journal.Remove();
    EXPECT_FALSE(boost::filesystem::exists(journal.Path()));
    EXPECT_EQ(journal.Read(), std::nullopt);
}

TEST(InstallJournal, ADamagedFileIsReportedNotTakenForNoJournal)
{
    testsupport::TempFolder tree;
    tree.Write("Install.journal", "aus install journal 1\nreplace a\n");
    // The file stops before its end line, so Read must throw rather than return nullopt; otherwise
    // a cut journal would look like no install in progress.
    EXPECT_THROW(InstallJournal(tree.Path()).Read(), DamagedJournalError);
}

// Whatever is planted under the journal's name, reading it neither hangs nor
// floods the start, nor follows a link: it is damaged, and it goes as itself.
TEST(InstallJournal, AnythingButARegularFileIsDamagedAndRemovedAsItself)
{
    namespace fs = boost::filesystem;
    const std::string whole = InstallJournal::Encode({{"a", false}});
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& journal, const fs::path& outside)> plant;
    };
    // Each case plants something other than a regular file at the journal path. The cases are a
    // FIFO, which a plain open for reading would block on, a link to an endless device, a link to
    // a valid journal kept outside the root, a folder, and a 65 MiB file that begins with a valid
    // header.
    const Case cases[] = {
        {"a FIFO",
         [](const fs::path& journal, const fs::path&) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [](const fs::path& journal, const fs::path&) { fs::create_symlink("/dev/zero", journal); }},
        {"a link to a whole journal",
         [&whole](const fs::path& journal, const fs::path& outside) {
             testsupport::WriteFile(outside / "journal", whole);
             fs::create_symlink(outside / "journal", journal);
         }},
        {"a folder", [](const fs::path& journal,
                        const fs::path&) { testsupport::WriteFile(journal / "inside.txt", "x"); }},
        {"a file of 65 MiB",
         [](const fs::path& journal, const fs::path&) {
             testsupport::WriteFile(journal, "aus install journal 1\n");
             fs::resize_file(journal, 65u * 1024u * 1024u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        const fs::path root = tree.Path() / "root";
        const fs::path outside = tree.Path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        const InstallJournal journal(root);
        c.plant(journal.Path(), outside);

        EXPECT_THROW(journal.Read(), DamagedJournalError);
        // symlink_status then checks that the entry at the journal path itself is gone, including
        // when that entry is a link.
        journal.RemoveDamaged();
        boost::system::error_code error;
        EXPECT_EQ(fs::symlink_status(journal.Path(), error).type(), fs::file_not_found);
        // Only the link case creates outside/journal; its bytes must be exactly what was written.
        if (fs::exists(outside / "journal")) {
            EXPECT_EQ(testsupport::ReadFile(outside / "journal"), whole) << "the link's target stays";
        }
    }
}

} // namespace

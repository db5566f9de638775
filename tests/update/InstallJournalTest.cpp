#include "update/InstallJournal.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    EXPECT_EQ(journal.Read(), std::nullopt);
    journal.Remove();

    journal.Write(Entries);
    EXPECT_EQ(journal.Read(), Entries);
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
    EXPECT_THROW(InstallJournal(tree.Path()).Read(), DamagedJournalError);
}

} // namespace

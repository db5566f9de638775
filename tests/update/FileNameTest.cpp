/*
 * Tests the checks on listed file names. IsSafeName and CheckName judge one backslash-separated
 * name; CheckList finds clashes between the names of one list; DescribeProblem words a problem;
 * PathOfName maps a name onto a filesystem path. CheckList returns ListProblem records holding the
 * entry's position, the NameRule broken and, for clash rules, the position of the other entry,
 * which Found flattens into strings. Where two names clash, the one first in byte order keeps its
 * name and the other is reported, so the outcome does not depend on list order.
 */
#include "update/FileName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

TEST(IsSafeName, AcceptsOnlyRelativeNamesBelowTheRoot)
{
    struct Case
    {
        std::string name;
        bool safe;
    };
    // Only whole parts equal to "." or ".." are refused, so "..name" passes. Empty parts from a
    // leading, trailing or doubled backslash are refused, as are '/', ':' and control bytes. Bytes
    // above 0x7F pass whether or not they form valid UTF-8.
    const Case cases[] = {
        {"a", true},
        {"Game.exe", true},
        {"data\\textures\\sky.dds", true},
        {"name with blanks.txt", true},
        {"..name", true},
        {".hidden", true},
        {"caf\xC3\xA9.txt", true},
        {"caf\xE9.txt", true},
        {"", false},
        {"\\", false},
        {"\\etc\\passwd", false},
        {"/etc/passwd", false},
        {"data/file", false},
        {"..", false},
        {".", false},
        {"..\\outside", false},
        {"data\\..\\..\\outside", false},
        {"data\\.\\file", false},
        {"data\\", false},
        {"data\\\\file", false},
        {"C:\\Windows\\system.ini", false},
        {"C:file", false},
        {"file.txt:stream", false},
        {"line\nbreak", false},
        {"tab\tname", false},
        {std::string("nul\0byte", 8), false},
        {"\x1f", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeName(c.name), c.safe) << '"' << c.name << '"';
    }
}

// What Windows would turn into another file, or into no file at all.
TEST(CheckName, RefusesWhatWindowsMakesSomethingElse)
{
    struct Case
    {
        std::string name;
        std::optional<NameRule> rule;
    };
    // A trailing dot or blank fails in any part, while a leading blank is fine. Device names match
    // without regard to case and with any extension, even after blanks as in "Nul .txt". COM and
    // LPT take one digit or one of certain bytes above 0x7F, so COM10 and com1x pass. "aux." shows
    // that the trailing-dot rule is reported before the device rule.
    const Case cases[] = {
        {"...", NameRule::TrailingDotOrBlank},
        {"bin\\dEveve.exe.", NameRule::TrailingDotOrBlank},
        {"bin.\\dEveve.exe", NameRule::TrailingDotOrBlank},
        {"data \\level.dat", NameRule::TrailingDotOrBlank},
        {"level.dat ", NameRule::TrailingDotOrBlank},
        {" leading blank", std::nullopt},
        {"CON", NameRule::DeviceName},
        {"con", NameRule::DeviceName},
        {"data\\COM1.upd", NameRule::DeviceName},
        {"lpt9.log.txt", NameRule::DeviceName},
        {"Nul .txt", NameRule::DeviceName},
        {"aux.", NameRule::TrailingDotOrBlank},
        {"PRN.dat", NameRule::DeviceName},
        {"COM0", NameRule::DeviceName},
        {"conin$.txt", NameRule::DeviceName},
        {"CONOUT$", NameRule::DeviceName},
        {"COM\xB9", NameRule::DeviceName},
        {"lpt\xC2\xB3.txt", NameRule::DeviceName},
        {"COM10", std::nullopt},
        {"CONSOLE", std::nullopt},
        {"icon.png", std::nullopt},
        {"data\\nullable.dat", std::nullopt},
        {"com1x", std::nullopt},
        {"12:00.log", NameRule::ForbiddenCharacter},
        {"Icon\r", NameRule::ForbiddenCharacter},
        {"what?.txt", NameRule::ForbiddenCharacter},
        {"star*.txt", NameRule::ForbiddenCharacter},
        {"a<b", NameRule::ForbiddenCharacter},
        {"a>b", NameRule::ForbiddenCharacter},
        {"a|b", NameRule::ForbiddenCharacter},
        {"say \"hi\"", NameRule::ForbiddenCharacter},
        {"data\\..\\x", NameRule::NotBelowRoot},
        {"data\\x\\", NameRule::NotBelowRoot},
        // A name that breaks a list rule only is sound on its own.
        {"x.upd", std::nullopt},
        {"Update.db", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckName(c.name), c.rule) << QuoteName(c.name);
        // IsSafeName must agree with CheckName: a name is safe exactly when no single-name rule
        // applies.
        EXPECT_EQ(IsSafeName(c.name), !c.rule.has_value()) << QuoteName(c.name);
    }
}

std::vector<FileEntry> Entries(const std::vector<std::string>& names)
{
    // Each index equals the entry's position, so problem positions can be read straight from the
    // input vector.
    std::vector<FileEntry> entries(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        entries[i].name = names[i];
        entries[i].index = static_cast<std::uint16_t>(i);
    }
    return entries;
}

// A problem as "position rule other", for readable comparisons.
std::vector<std::string> Found(const std::vector<std::string>& names)
{
    std::vector<std::string> found;
    for (const ListProblem& problem : CheckList(Entries(names))) {
        std::string line = std::to_string(problem.entry) + " " + std::string(Describe(problem.rule));
        // Only these three rules refer to a second entry; for the others, other is not printed.
        if (problem.rule == NameRule::SameFileAs || problem.rule == NameRule::FolderClash ||
            problem.rule == NameRule::DownloadName) {
            line += " " + std::to_string(problem.other);
        }
        found.push_back(line);
    }
    return found;
}

TEST(CheckList, EveryEntryThatWouldNotBeAFileOfItsOwn)
{
    const std::string same(Describe(NameRule::SameFileAs));
    const std::string folder(Describe(NameRule::FolderClash));
    const std::string work(Describe(NameRule::WorkFileName));
    const std::string cache(Describe(NameRule::ListCacheName));
    struct Case
    {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> found;
    };
    // Folder clashes need a whole part to match, so "database\\x" and "data.bin" leave "data"
    // alone. A part ending exactly in ".$$$" is a work file at any level, but "d.$$$x" is not.
    // Update.db and Downloads.db are refused only at the root, ignoring case. A name that breaks a
    // single-name rule is reported for that rule and takes part in no clash.
    const Case cases[] = {
        {"distinct names", {"a.txt", "b.txt", "data\\a.txt", "data2\\a.txt"}, {}},
        {"a name listed twice", {"a.txt", "b", "a.txt"}, {"2 " + same + " 0"}},
        {"equal but for letter case", {"data\\Level.dat", "DATA\\level.dat"}, {"0 " + same + " 1"}},
        {"three of one file", {"x", "X", "x"}, {"0 " + same + " 1", "2 " + same + " 1"}},
        {"a file that another needs as folder", {"data", "data\\x"}, {"1 " + folder + " 0"}},
        {"the folder first in byte order", {"data", "DATA\\x"}, {"0 " + folder + " 1"}},
        {"a folder prefix that is no part", {"data", "database\\x", "data.bin"}, {}},
        {"leftover endings in any part", {"b.$$$", "dir.$$$\\c", "d.$$$x"}, {"0 " + work, "1 " + work}},
        {"the launcher's own files at the root",
         {"Update.db", "update.DB", "sub\\Update.db", "DOWNLOADS.db", "Downloads.db", "sub\\Downloads.db"},
         {"0 " + cache, "1 " + cache, "3 " + cache, "4 " + cache}},
        {"the list cache beside its temporary", {"Update.db.$$$"}, {"0 " + work}},
        {"unsafe names clash with nothing",
         {"CON", "con", "data"},
         {"0 " + std::string(Describe(NameRule::DeviceName)),
          "1 " + std::string(Describe(NameRule::DeviceName))}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Found(c.names), c.found) << c.what;
    }
}

// The launcher downloads a file N to N.upd: a name ending in ".upd" is a
// file of the game unless N is listed too, or the name lies in a folder that
// is N's download.
TEST(CheckList, ANameEndingInUpdClashesOnlyWithTheFileDownloadedThere)
{
    const std::string download(Describe(NameRule::DownloadName));
    struct Case
    {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> found;
    };
    // "a.txt.upd" at position 1 is reported against "a.txt" at 0. When the download name comes
    // first in byte order, as "A.TXT.upd" does before "a.txt", the plain name is reported instead.
    // "dir.upd" alone is no clash because "dir" is only a folder there, and names in different
    // folders never clash.
    const Case cases[] = {
        {"alone", {"readme.upd", "saves\\profile.UPD", "data.upd\\x"}, {}},
        {"beside its file", {"a.txt", "a.txt.upd"}, {"1 " + download + " 0"}},
        {"beside its file, either order", {"a.txt.upd", "a.txt"}, {"0 " + download + " 1"}},
        {"letter case folded", {"Data\\Level.DAT", "data\\level.dat.UPD"}, {"1 " + download + " 0"}},
        {"the download first in byte order", {"a.txt", "A.TXT.upd"}, {"0 " + download + " 1"}},
        {"a folder where a file is downloaded", {"dir", "dir.upd\\x"}, {"1 " + download + " 0"}},
        {"that folder first in byte order", {"dir", "DIR.UPD\\x"}, {"0 " + download + " 1"}},
        {"in a folder below", {"A\\b\\c", "a\\B\\C.upd\\d\\e"}, {"1 " + download + " 0"}},
        {"a folder has no download", {"dir\\x", "dir.upd", "dir.upd.txt"}, {}},
        {"the download of a download", {"a.upd", "a.upd.upd"}, {"1 " + download + " 0"}},
        {"in another folder", {"a\\x", "b\\x.upd", "x.upd"}, {}},
        {"other endings", {"x", "x.updx", "x.up", "x.upd.txt", "xupd"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Found(c.names), c.found) << c.what;
    }
}

TEST(CheckList, TheKeptNameDoesNotDependOnListOrder)
{
    const std::vector<std::string> forward{"Data\\x", "data\\x", "DATA"};
    const std::vector<std::string> backward{"DATA", "data\\x", "Data\\x"};
    const auto keptOf = [](const std::vector<std::string>& names) {
        const auto entries = Entries(names);
        std::vector<std::string> left;
        for (const ListProblem& problem : CheckList(entries)) {
            left.push_back(entries[problem.entry].name);
        }
        std::sort(left.begin(), left.end());
        return left;
    };
    // "DATA" is first in byte order, so both others, which need it as a folder, go.
    EXPECT_EQ(keptOf(forward), (std::vector<std::string>{"Data\\x", "data\\x"}));
    EXPECT_EQ(keptOf(backward), keptOf(forward));
}

// Thousands of names, most in the same few folders and with the same file
// names below different folders: only true clashes are found, however large
// the finder has grown.
TEST(CheckList, ALargeListFindsOnlyItsClashes)
{
    std::vector<std::string> names;
    // 3000 names spread over 50 folders, d(i%50)\f(i); positions 0 to 2999 are these names, and
    // the extra names start at 3000.
    for (int i = 0; i < 3000; ++i) {
        names.push_back("d" + std::to_string(i % 50) + "\\f" + std::to_string(i));
    }
    // Parts that other names hold below another folder are no clash.
    names.push_back("f1\\d1");
    names.push_back("d1\\d1\\f1");
    names.push_back("D7\\F107");
    names.push_back("d9\\f9\\x");
    const std::string same(Describe(NameRule::SameFileAs));
    const std::string folder(Describe(NameRule::FolderClash));
    // "D7\F107" comes before "d7\f107" in byte order and keeps the name.
    EXPECT_EQ(Found(names), (std::vector<std::string>{"107 " + same + " 3002", "3003 " + folder + " 9"}));
}

// A hostile list may hold a name of a few hundred thousand levels; looking up
// every folder of it as a whole name again would take hours.
TEST(CheckList, ANameOfManyLevelsIsCheckedPartByPart)
{
    std::string deep;
    for (int i = 0; i < 300000; ++i) {
        deep += "a\\";
    }
    // 300000 levels of "a\\" under both "x" and "X", and a third name that ends in "y" after 1000
    // levels, where the others have the folder "a"; only x and X clash.
    const auto entries = Entries({deep + "x", deep + "X", deep.substr(0, 2000) + "y"});
    const auto problems = CheckList(entries);
    ASSERT_EQ(problems.size(), 1u);
    // "X" comes before "x" in byte order.
    EXPECT_EQ(problems[0].entry, 0u);
    EXPECT_EQ(problems[0].rule, NameRule::SameFileAs);
    EXPECT_EQ(problems[0].other, 1u);
}

TEST(CheckList, AFoldGivenByTheCallerDecidesWhatIsOneFile)
{
    // These two names differ only in bytes above 0x7F, which the default fold leaves alone, so no
    // clash is found.
    const auto entries = Entries({"caf\xC3\xA9.txt", "CAF\xC3\x89.txt"});
    EXPECT_TRUE(CheckList(entries).empty()) << "bytes above 0x7F are not folded by default";
    // Folds ASCII case first, then replaces one two-byte sequence with another, so both names get
    // the same key and CheckList treats them as one file.
    const NameFold foldE9 = [](std::string_view name) {
        std::string key = FoldAsciiCase(name);
        for (std::size_t at = key.find("\xC3\xA9"); at != std::string::npos; at = key.find("\xC3\xA9")) {
            key.replace(at, 2, "\xC3\x89");
        }
        return key;
    };
    const auto problems = CheckList(entries, foldE9);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(DescribeProblem(entries, problems[0]),
              "\"caf\xC3\xA9.txt\": the same file on Windows as \"CAF\xC3\x89.txt\"");
}

TEST(DescribeProblem, NamesTheFileTheRuleAndTheOtherName)
{
    // Problems come in entry order. A control byte is shown as a \x escape with two hex digits.
    // "data" and "data\\x" both lose to "Data", which is first in byte order; the root names get
    // their own wording.
    const auto entries = Entries({"Icon\r", "data", "data\\x", "Data", "downloads.db", "Update.db"});
    std::vector<std::string> lines;
    for (const ListProblem& problem : CheckList(entries)) {
        lines.push_back(DescribeProblem(entries, problem));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\"Icon\\x0D\": holds a control byte or one of : / < > \" | ? *",
                         "\"data\": the same file on Windows as \"Data\"",
                         "\"data\\x\": its folder is the file \"Data\"",
                         "\"downloads.db\": at the root, one of the launcher's own files",
                         "\"Update.db\": Update.db at the root is the list cache",
                     }));
}

TEST(DescribeProblem, NamesTheFileThatIsDownloadedThere)
{
    // The wording depends on which side is reported. A reported ".upd" name says the launcher
    // downloads the other file there. A reported plain name, as "b.txt" and "data" are because the
    // upper-case download names come first in byte order, says where it would be downloaded.
    const auto entries =
        Entries({"a.txt", "a.txt.upd", "dir", "dir.upd\\x", "B.TXT.UPD", "b.txt", "DATA.UPD\\y", "data"});
    std::vector<std::string> lines;
    for (const ListProblem& problem : CheckList(entries)) {
        lines.push_back(DescribeProblem(entries, problem));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\"a.txt.upd\": the launcher downloads \"a.txt\" to this name",
                         "\"dir.upd\\x\": its folder is where the launcher downloads \"dir\"",
                         "\"b.txt\": the launcher would download it to \"B.TXT.UPD\"",
                         "\"data\": the launcher would download it to a folder of \"DATA.UPD\\y\"",
                     }));
}

TEST(PathOfName, EveryBackslashBecomesALevel)
{
    const boost::filesystem::path root("/install/root");
    EXPECT_EQ(PathOfName(root, "file.txt"), root / "file.txt");
    // Each backslash starts a new path level under root, so the last part becomes the filename and
    // the one before it the parent folder.
    const boost::filesystem::path nested = PathOfName(root, "data\\sub\\file.txt");
    EXPECT_EQ(nested, root / "data" / "sub" / "file.txt");
    EXPECT_EQ(nested.filename().string(), "file.txt");
    EXPECT_EQ(nested.parent_path().filename().string(), "sub");
}

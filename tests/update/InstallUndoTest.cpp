/*
 * Tests UndoInstall, which takes a root and a journal of names marked as replaced or added, and
 * undoes the install for each name. Whatever point the install reached for a file, undo must leave
 * the previous file at its name and the new one back at name.upd. A replaced file set aside as
 * name.$$$, whether a file or a folder, returns to its name. Undo must be repeatable, leave
 * unlisted files alone, and return how many entries it changed. A rename that keeps failing makes
 * it throw with the tree unchanged.
 */
#include "update/InstallUndo.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/operations.hpp>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace fs = boost::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// The regular files below the root by relative name ('/'), with their bytes.
Files FilesBelow(const testsupport::TempFolder& tree)
{
    Files files;
    // symlink_status keeps links from being followed, and only regular files enter the map, so
    // folders show only through the files inside them.
    for (fs::recursive_directory_iterator it(tree.Path()), end; it != end; ++it) {
        if (fs::is_regular_file(it->symlink_status())) {
            const std::string name = fs::relative(it->path(), tree.Path()).generic_string();
            const auto bytes = tree.Read(name);
            files[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return files;
}

void Lay(const testsupport::TempFolder& tree, const Files& files)
{
    for (const auto& [name, bytes] : files) {
        tree.Write(name, bytes);
    }
}

// One file of an install, caught at one point of it.
struct Caught
{
    const char* name;
    bool replaces;
    Files before;
    Files after;
};

void PrintTo(const Caught& c, std::ostream* out)
{
    *out << c.name;
}

const Renamer Rename(Renamer::SystemRename, {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                             std::chrono::milliseconds(20)});

// Each point gives the tree for the single entry d\f before undo, and what undo must leave behind.
// .$$$ holds the old file set aside, or a whole folder in DirectoryReplaced, and .upd holds a
// download not yet moved in.
const Caught Points[] = {
    {"ReplacementNotReached",
     true,
     {{"d/f", "old"}, {"d/f.upd", "new"}},
     {{"d/f", "old"}, {"d/f.upd", "new"}}},
    {"ReplacedFileMovedAside",
     true,
     {{"d/f.$$$", "old"}, {"d/f.upd", "new"}},
     {{"d/f", "old"}, {"d/f.upd", "new"}}},
    {"ReplacementDone", true, {{"d/f", "new"}, {"d/f.$$$", "old"}}, {{"d/f", "old"}, {"d/f.upd", "new"}}},
    {"DirectoryReplaced",
     true,
     {{"d/f", "new"}, {"d/f.$$$/inner", "old"}},
     {{"d/f/inner", "old"}, {"d/f.upd", "new"}}},
    {"AdditionNotReached", false, {{"d/f.upd", "new"}}, {{"d/f.upd", "new"}}},
    {"AdditionDone", false, {{"d/f", "new"}}, {{"d/f.upd", "new"}}},
};

class UndoOneFile : public ::testing::TestWithParam<Caught>
{
};

TEST_P(UndoOneFile, PutsThePreviousFileBackAndTheNewOneBackAsADownload)
{
    const Caught& caught = GetParam();
    testsupport::TempFolder tree;
    // A neighbour that the install does not list stays as it is.
    Files before = caught.before;
    before["d/other"] = "untouched";
    Lay(tree, before);
    Files after = caught.after;
    after["d/other"] = "untouched";

    // The journal names the file with a backslash while the tree uses '/', so UndoInstall must map
    // the name onto the folder d.
    const std::vector<JournalEntry> journal = {{"d\\f", caught.replaces}};
    UndoInstall(tree.Path(), journal, Rename);
    EXPECT_EQ(FilesBelow(tree), after);
    // Done again, as after a start that was cut off while undoing.
    UndoInstall(tree.Path(), journal, Rename);
    EXPECT_EQ(FilesBelow(tree), after);
}

INSTANTIATE_TEST_SUITE_P(InstallUndo, UndoOneFile, ::testing::ValuesIn(Points),
                         [](const ::testing::TestParamInfo<Caught>& info) { return info.param.name; });

TEST(InstallUndo, AnInstallCutOffHalfWayGoesBackToThePreviousVersion)
{
    testsupport::TempFolder tree;
    Lay(tree, {{"a", "new a"},
               {"a.$$$", "old a"},
               {"b", "new b"},
               {"c.$$$", "old c"},
               {"c.upd", "new c"},
               {"d", "old d"},
               {"d.upd", "new d"},
               {"e.upd", "new e"}});
    const std::vector<JournalEntry> journal = {
        {"a", true}, {"b", false}, {"c", true}, {"d", true}, {"e", false}};

    // Three entries need work: a (new back to a.upd, old back to a), b (back to b.upd) and c (old
    // back to c). d and e were never reached, so they are not counted.
    EXPECT_EQ(UndoInstall(tree.Path(), journal, Rename), 3u);
    EXPECT_EQ(FilesBelow(tree), (Files{{"a", "old a"},
                                       {"a.upd", "new a"},
                                       {"b.upd", "new b"},
                                       {"c", "old c"},
                                       {"c.upd", "new c"},
                                       {"d", "old d"},
                                       {"d.upd", "new d"},
                                       {"e.upd", "new e"}}));
}

TEST(InstallUndo, ARenameThatFailsForGoodStopsTheUndo)
{
    testsupport::TempFolder tree;
    Lay(tree, {{"a", "new a"}, {"a.$$$", "old a"}});
    // This renamer reports EBUSY on every call. The first rename never succeeds, so the undo
    // throws filesystem_error and both files remain as laid.
    const Renamer refusing(
        [](const fs::path&, const fs::path&) {
            return boost::system::error_code(EBUSY, boost::system::generic_category());
        },
        {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
    EXPECT_THROW(UndoInstall(tree.Path(), {{"a", true}}, refusing), fs::filesystem_error);
    EXPECT_EQ(FilesBelow(tree), (Files{{"a", "new a"}, {"a.$$$", "old a"}}));
}

} // namespace

/*
 * Tests base::ReplaceFile, which writes the new contents under the name TemporaryFileFor gives and
 * then renames that file over the target. The cases cover contents of several sizes including
 * empty, whether old permissions are kept, a symbolic link planted at the temporary name, and
 * failures of the create and rename steps. A failure must throw a ReplaceError that names its step
 * and must leave the target as it was.
 */
#include "base/ReplaceFile.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace fs = boost::filesystem;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    // Reads the whole file as bytes. A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplaceFile, WritesTheWholeFileAndLeavesNoTemporaryFile)
{
    testsupport::TempFolder tree;
    const std::string target = (tree.Path() / "Settings.ini").string();
    // The empty contents come last, so replacing a 200,000-byte file with nothing must leave an
    // empty file.
    for (const std::string& contents : {std::string("first\n"), std::string(200000, 'x'), std::string()}) {
        base::ReplaceFile(target, contents, base::Permissions::New);
        EXPECT_EQ(ReadText(target), contents);
        EXPECT_FALSE(fs::exists(base::TemporaryFileFor(target)));
    }
    EXPECT_EQ(base::TemporaryFileFor(target), target + ".$$$");
}

TEST(ReplaceFile, KeepsTheOldPermissionsOnlyWhenAsked)
{
    testsupport::TempFolder tree;
    const fs::path fresh = tree.Write("fresh", "x");
    const fs::perms newPermissions = fs::status(fresh).permissions();
    const fs::perms locked = fs::owner_read | fs::owner_write | fs::group_read;
    // The locked mode must differ from a fresh file's mode, or the two cases below could not be
    // told apart.
    ASSERT_NE(newPermissions, locked);

    struct Case
    {
        base::Permissions permissions;
        fs::perms expected;
    };
    for (const Case c :
         {Case{base::Permissions::KeepOld, locked}, Case{base::Permissions::New, newPermissions}}) {
        const fs::path target = tree.Write("target", "old");
        // Each round locks the target to owner read and write plus group read before replacing it.
        fs::permissions(target, locked);
        base::ReplaceFile(target.string(), "new", c.permissions);
        EXPECT_EQ(fs::status(target).permissions(), c.expected);
        EXPECT_EQ(ReadText(target), "new");
    }
}

// A link under the temporary name (left behind, or planted in a deployment or
// an installation) must not carry the write to the file it points at.
TEST(ReplaceFile, ALinkUnderTheTemporaryNameIsReplacedNotWrittenThrough)
{
    testsupport::TempFolder tree;
    const fs::path victim = tree.Write("elsewhere/private.txt", "private");
    const fs::path target = tree.Path() / "Update.db";
    try {
        // Where the file system or account does not allow symbolic links, creating one throws and
        // the test is skipped.
        fs::create_symlink(victim, base::TemporaryFileFor(target.string()));
    } catch (const fs::filesystem_error& error) {
        GTEST_SKIP() << "no symbolic links here: " << error.what();
    }
    base::ReplaceFile(target.string(), "new", base::Permissions::New);
    EXPECT_EQ(ReadText(victim), "private");
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_FALSE(fs::is_symlink(target));
    // symlink_status looks at the link itself, so this also catches a dangling link left at the
    // temporary name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base::TemporaryFileFor(target.string()))));
}

TEST(ReplaceFile, AFailedStepNamesItselfAndLeavesTheTargetAsItWas)
{
    struct Case
    {
        const char* what;
        // Makes the step fail; `target` is the file being replaced.
        void (*prepare)(const fs::path& target);
        base::ReplaceStep step;
        std::string expectedStart;
    };
    const Case cases[] = {
        {"the temporary name is a directory",
         [](const fs::path& target) {
             std::ofstream(target.string()) << "old";
             fs::create_directory(target.string() + ".$$$");
         },
         base::ReplaceStep::Create, "create Update.db.$$$: "},
        {"the target is a directory that is not empty",
         [](const fs::path& target) {
             fs::create_directory(target);
             std::ofstream((target / "inside").string()) << "x";
         },
         base::ReplaceStep::Rename, "rename Update.db.$$$ to Update.db: "},
    };
    for (const Case& c : cases) {
        testsupport::TempFolder tree;
        const fs::path previous = fs::current_path();
        // Each case runs with its own temporary folder as the working directory, so the relative
        // names give the error texts expected. The previous directory is restored at the end of
        // the case.
        fs::current_path(tree.Path());
        c.prepare("Update.db");
        try {
            base::ReplaceFile("Update.db", "new", base::Permissions::KeepOld);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const base::ReplaceError& error) {
            EXPECT_EQ(error.Step(), c.step) << c.what;
            // rfind from position 0 can only match at the start, so this checks that the message
            // begins with the step and the relative names.
            EXPECT_EQ(std::string(error.what()).rfind(c.expectedStart, 0), 0u)
                << c.what << ": " << error.what();
            EXPECT_NE(error.code().value(), 0) << c.what;
        }
        EXPECT_FALSE(fs::is_regular_file("Update.db.$$$")) << c.what;
        // A failed create must leave the old contents in place. After a failed rename, the target
        // is still the directory and so is not a regular file.
        EXPECT_EQ(fs::is_regular_file("Update.db") ? ReadText("Update.db") : "(not a file)",
                  c.step == base::ReplaceStep::Create ? "old" : "(not a file)")
            << c.what;
        fs::current_path(previous);
    }
}

} // namespace

/*
 * Tests how manifest text is parsed and how FileList uses it when rebuilding. ParseManifest
 * returns either a Manifest, with the version and the optional names exactly as written, or a
 * ManifestError carrying the options library's message. The fixture writes four files and a
 * manifest into a temporary tree, rebuilds a FileList over it and captures the log. Tests can then
 * see which entries come out not required and what errors were logged. A failed parse on a fresh
 * list leaves every file required and the version at its default. A later ReadManifest that fails,
 * or finds no manifest, clears the optional names but keeps the version already read.
 */
#include "update/FileList.hpp"

#include "base/Log.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "update/Manifest.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace fs = boost::filesystem;

namespace {

// Records the log while a test runs.
class Manifest : public ::testing::Test
{
protected:
    std::vector<std::string> Errors() const
    {
        // Only Error-level messages in the Application category are returned; other log output
        // does not affect the expectations.
        return log.Messages(base::LogLevel::Error, base::LogCategory::Application);
    }

    // Rebuilds a tree of four files under the given manifest text.
    FileList RebuildWith(const std::string& manifest)
    {
        tree.Write("top.txt", "1");
        tree.Write("sub/inner.txt", "2");
        tree.Write("sub/name with blanks.txt", "3");
        // This name holds percent signs, blanks and control bytes, to show that optional names are
        // matched byte for byte even when they contain the library's placeholder text.
        tree.Write("100%value% \x01\x03.txt", "4");
        // The manifest is itself a file in the tree, so the rebuilt list has five entries.
        tree.Write("manifest", manifest);
        FileList list(tree.Text());
        list.Rebuild(false, 0);
        return list;
    }

    static std::set<std::string> NotRequired(const FileList& list)
    {
        std::set<std::string> names;
        for (const FileEntry& entry : list.Entries()) {
            if (!entry.required) {
                names.insert(entry.name);
            }
        }
        return names;
    }

    testsupport::TempFolder tree;
    testsupport::LogCapture log;
};

const std::string Version = "[version]\nmajor=3\nminor=14\nrevision=1609211800\n";

} // namespace

TEST(ManifestParse, NamesItsOptionalFilesAsWrittenAndTheVersion)
{
    struct Case
    {
        std::string deploy;
        std::set<std::string> optional;
    };
    // Names are kept as written, with either separator and in any case. Blanks around the value
    // are trimmed, a repeated name is held once by the set, and lines starting with # and empty
    // lines are skipped.
    const Case cases[] = {
        {"", {}},
        {"[deploy]\noptional=top.txt\noptional=sub\\inner.txt\n", {"top.txt", "sub\\inner.txt"}},
        {"[deploy]\noptional=top.txt\noptional=sub/inner.txt\n", {"top.txt", "sub/inner.txt"}},
        {"[deploy]\noptional =  sub\\name with blanks.txt  \n# optional=top.txt\n\n",
         {"sub\\name with blanks.txt"}},
        {"[deploy]\noptional=manifest\noptional=manifest\n", {"manifest"}},
        {"[deploy]\noptional=TOP.TXT\n", {"TOP.TXT"}},
        {"[deploy]\noptional=100%value% \x01\x03.txt\n", {"100%value% \x01\x03.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deploy);
        const auto parsed = filelist::ParseManifest(Version + c.deploy);
        ASSERT_TRUE(std::holds_alternative<filelist::Manifest>(parsed))
            << std::get<filelist::ManifestError>(parsed).message;
        const auto& manifest = std::get<filelist::Manifest>(parsed);
        EXPECT_EQ(manifest.optional, c.optional);
        EXPECT_EQ(manifest.version, (aus::Version{3, 14, 1609211800}));
    }
}

TEST(ManifestParse, OptionErrorsCarryTheLibrarysMessage)
{
    struct Case
    {
        std::string manifest;
        std::string message;
    };
    // The cases cover a missing version key, an unknown key, a repeated key, a non-numeric value,
    // a line without '=', and a key before any section.
    const Case cases[] = {
        {"[deploy]\noptional=top.txt\n", "the option 'version.major' is required but missing"},
        {"[version]\nmajor=1\nminor=2\n[deploy]\noptional=top.txt\n",
         "the option 'version.revision' is required but missing"},
        {Version + "[deploy]\noptional=top.txt\nextra=1\n", "unrecognised option 'deploy.extra'"},
        {Version + "major=4\n[deploy]\noptional=top.txt\n",
         "option 'version.major' cannot be specified more than once"},
        {"[version]\nmajor=one\nminor=2\nrevision=3\n[deploy]\noptional=top.txt\n",
         "the argument ('one') for option 'version.major' is invalid"},
        {Version + "[deploy]\njust a line\n",
         "the options configuration file contains an invalid line 'just a line'"},
        {"optional=top.txt\n" + Version, "unrecognised option 'optional'"},
        // The library's messages replace placeholders until none is left.
        {"[version]\nmajor=2\nminor=1argument ('%value%')\nrevision=3\n",
         "the argument ('1argument ('%value%')') for option 'version.minor' is invalid"},
        {Version + "[deploy]\n%invalid_line%\n",
         "the options configuration file contains an invalid line '%invalid_line%'"},
        {Version + "[deploy]\n%canonical_option%=1\n", "unrecognised option 'deploy.%canonical_option%'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        const auto parsed = filelist::ParseManifest(c.manifest);
        // Each case must fail; the message is compared whole, not by prefix.
        ASSERT_TRUE(std::holds_alternative<filelist::ManifestError>(parsed));
        EXPECT_EQ(std::get<filelist::ManifestError>(parsed).message, c.message);
    }
}

TEST_F(Manifest, RebuildEntersTheNamedFilesAsNotRequiredByExactName)
{
    // Only names equal to a listed name are marked. The list writes that path with a backslash, so
    // sub/name with blanks.txt matches nothing, and TOP.TXT matches nothing because the file is
    // lower case. The manifest may name itself.
    const FileList list =
        RebuildWith(Version + "[deploy]\noptional=top.txt\noptional=sub\\inner.txt\n"
                              "optional=sub/name with blanks.txt\noptional=TOP.TXT\noptional=manifest\n"
                              "optional=100%value% \x01\x03.txt\n");
    EXPECT_EQ(NotRequired(list),
              (std::set<std::string>{"top.txt", "sub\\inner.txt", "manifest", "100%value% \x01\x03.txt"}));
    EXPECT_EQ(list.GetVersion(), (aus::Version{3, 14, 1609211800}));
    // Five entries again, four files plus the manifest: optional names that match nothing add no
    // entries.
    EXPECT_EQ(list.Entries().size(), 5u);
    EXPECT_TRUE(Errors().empty()) << log.Text();
}

TEST_F(Manifest, OptionErrorsAreLoggedAndLeaveEveryFileRequired)
{
    const std::pair<std::string, std::string> cases[] = {
        {"[deploy]\noptional=top.txt\n", "the option 'version.major' is required but missing"},
        {Version + "[deploy]\n%canonical_option%=1\n", "unrecognised option 'deploy.%canonical_option%'"},
    };
    for (const auto& [manifest, logged] : cases) {
        SCOPED_TRACE(manifest);
        // The log is cleared for each case, so each case expects exactly one error, prefixed with
        // "Failed to parse manifest: ".
        log.Clear();
        const FileList list = RebuildWith(manifest);
        EXPECT_EQ(NotRequired(list), std::set<std::string>{});
        // On this fresh list the failed parse leaves the version at its default value.
        EXPECT_EQ(list.GetVersion(), aus::Version{});
        EXPECT_EQ(list.Entries().size(), 5u);
        EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to parse manifest: " + logged});
    }
}

TEST_F(Manifest, NoManifestOrADirectoryOfThatNameIsSilent)
{
    tree.Write("file", "x");
    FileList list(tree.Text());
    list.Rebuild(false, 0);
    EXPECT_EQ(list.Entries().size(), 1u);

    // A folder named manifest is neither listed nor parsed: the count stays one and nothing is
    // logged.
    fs::create_directory(tree.Path() / "manifest");
    list.Rebuild(false, 0);
    EXPECT_EQ(list.Entries().size(), 1u);
    EXPECT_TRUE(list.Entries()[0].required);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(Manifest, AFailedOrRemovedManifestForgetsOptionalNamesButKeepsTheVersion)
{
    FileList list = RebuildWith(Version + "[deploy]\noptional=top.txt\n");
    EXPECT_EQ(list.Optional(), std::set<std::string>{"top.txt"});

    // This text lacks the version section, so parsing fails; the optional names are dropped but
    // the version from the first rebuild stays.
    tree.Write("manifest", "[deploy]\noptional=top.txt\n");
    list.ReadManifest();
    EXPECT_TRUE(list.Optional().empty());
    EXPECT_EQ(list.GetVersion(), (aus::Version{3, 14, 1609211800}));

    tree.Write("manifest", Version + "[deploy]\noptional=top.txt\n");
    list.ReadManifest();
    // Removing the manifest after a good read clears the optional names in the same way as a
    // failed parse.
    fs::remove(tree.Path() / "manifest");
    list.ReadManifest();
    EXPECT_TRUE(list.Optional().empty());
    EXPECT_EQ(list.GetVersion(), (aus::Version{3, 14, 1609211800}));
}

TEST_F(Manifest, AnUnreadableManifestIsLoggedWithItsPath)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file whatever its permissions";
    }
    tree.Write("manifest", Version);
    // With no permissions the open fails, and the logged message carries the manifest's full path.
    fs::permissions(tree.Path() / "manifest", fs::no_perms);
    FileList list(tree.Text());
    list.ReadManifest();
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Failed to parse manifest: can not read options configuration file '" +
                                       (tree.Path() / "manifest").string() + "'"});
}

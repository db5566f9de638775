/*
 * Drives the release tool's key generation, signing and show commands against a temporary
 * deployment folder that holds two files and a key made by the fixture. Signing goes through
 * SignRequest with a fixed clock. The tests read back the statement file it leaves in the
 * deployment to check numbering, validity, listed names and digests. Show returns a verdict and
 * printed text, which the tests search for fixed phrases. The code page given to signing and to
 * showing decides how names are written, so a statement signed one way is checked against the
 * other.
 */
#include "ReleaseCommands.hpp"

#include "base/HashFile.hpp"
#include "release/Ed25519.hpp"
#include "release/ReleaseStatement.hpp"
#include "release/StatementFile.hpp"
#include "support/Files.hpp"
#include "update/RootFiles.hpp"

#include <gtest/gtest.h>

#include <sstream>

using aus::tools::CommandError;
using aus::tools::SignRequest;

namespace {

// Fixed clock for every sign and show call, so validity and expiry checks are exact sums of it.
constexpr std::uint64_t Now = 1'800'000'000;

class ReleaseCommandsTest : public ::testing::Test
{
protected:
    // Each test starts with bin/dEveve.exe and data/a.dat under deploy and a key written to
    // release.key beside it. keyText keeps what Keygen printed to its first stream.
    ReleaseCommandsTest()
    {
        tree.Write("deploy/bin/dEveve.exe", "game");
        tree.Write("deploy/data/a.dat", "level one");
        std::ostringstream key;
        std::ostringstream notes;
        aus::tools::Keygen(KeyFile(), key, notes);
        keyText = key.str();
    }

    std::string KeyFile() const { return (tree.Path() / "release.key").string(); }
    std::string Deployment() const { return (tree.Path() / "deploy").string(); }

    // Returns the number Sign reports. A number left empty lets the tool choose the next one,
    // validDays counts from Now, and the empty code page signs names as stored.
    std::uint64_t Sign(std::optional<std::uint64_t> number = std::nullopt, std::uint64_t validDays = 30)
    {
        std::ostringstream out;
        return aus::tools::Sign(SignRequest{KeyFile(), Deployment(), validDays, number, Now, ""}, out);
    }

    // Signs names as aus-server with `--name-encoding codePage` sends them; returns what it said.
    std::string SignEncoded(const std::string& codePage)
    {
        std::ostringstream out;
        aus::tools::Sign(SignRequest{KeyFile(), Deployment(), 30, std::nullopt, Now, codePage}, out);
        return out.str();
    }

    std::vector<std::string> SignedNames() const
    {
        std::vector<std::string> names;
        for (const auto& file : Signed().files) {
            names.push_back(file.name);
        }
        return names;
    }

    // Reads the statement that Sign left in the deployment. value() throws when there is none, so
    // this is only called after a successful sign.
    release::ReleaseStatement Signed() const
    {
        const auto bytes =
            release::ReadIfPresent((tree.Path() / "deploy" / ReleaseStatementFileName).string());
        return release::DecodeStatement(bytes.value()).statement;
    }

    // The flag is Show's verdict; the text is everything it printed.
    std::pair<bool, std::string> Show(std::uint64_t now = Now) const
    {
        std::ostringstream out;
        const bool good = aus::tools::Show(Deployment(), "", now, out);
        return {good, out.str()};
    }

    testsupport::TempFolder tree;
    std::string keyText;
};

} // namespace

TEST_F(ReleaseCommandsTest, EachSignatureTakesTheNextNumber)
{
    // The key text printed by Keygen is the public half of the key saved to the file, followed by
    // a line end.
    EXPECT_EQ(keyText, release::KeyText(release::SigningKey::Load(KeyFile()).Public()) + "\n");
    EXPECT_EQ(Sign(), 1u);
    EXPECT_EQ(Sign(), 2u);
    // An explicit number may skip ahead. After 10, both 10 again and 3 are refused, so numbers
    // must rise.
    EXPECT_EQ(Sign(10), 10u);
    EXPECT_THROW(Sign(10), CommandError) << "a number launchers would refuse";
    EXPECT_THROW(Sign(3), CommandError);
    EXPECT_EQ(Signed().number, 10u);
    // 30 valid days from Now: 30 × 86400 = 2 592 000 seconds past the fixed clock.
    EXPECT_EQ(Signed().validUntil, Now + 30 * 24 * 3600);
    // Zero valid days is refused.
    EXPECT_THROW(Sign(std::nullopt, 0), CommandError);
}

TEST_F(ReleaseCommandsTest, TheStatementListsTheDeploymentButNotItself)
{
    // Update.db is written into the deployment but must not be listed. Nor may the statement from
    // the first signing appear in the second, so both signings list only the two game files.
    tree.Write("deploy/Update.db", "cache");
    Sign();
    Sign();
    const auto statement = Signed();
    ASSERT_EQ(statement.files.size(), 2u);
    // Names use backslashes between folders, and bin comes before data.
    EXPECT_EQ(statement.files[0].name, "bin\\dEveve.exe");
    EXPECT_EQ(statement.files[1].name, "data\\a.dat");
    EXPECT_EQ(statement.files[1].digest, base::HashFile((tree.Path() / "deploy/data/a.dat").string()));
}

TEST_F(ReleaseCommandsTest, ShowSaysWhetherTheDeploymentStillMatches)
{
    // Before any signing, Show fails and says there is no statement.
    EXPECT_FALSE(Show().first);
    EXPECT_NE(Show().second.find("no release statement"), std::string::npos);
    Sign();
    auto [good, text] = Show();
    EXPECT_TRUE(good) << text;
    EXPECT_NE(text.find("release      1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("deployment   matches"), std::string::npos) << text;
    // The first 64 characters of the key text appear in Show's output.
    EXPECT_NE(text.find(keyText.substr(0, 64)), std::string::npos) << text;

    // 31 days is past the 30-day validity signed above, so Show fails even though the files match.
    EXPECT_FALSE(Show(Now + 31 * 24 * 3600).first) << "expired";
    tree.Write("deploy/data/a.dat", "level two");
    std::tie(good, text) = Show();
    EXPECT_FALSE(good);
    EXPECT_NE(text.find("deployment   differs: data\\a.dat: SHA-256 differs"), std::string::npos) << text;
}

// What is signed is what aus-server serves: names in the terminals' code page
// when it converts them, and none of the files it leaves out.
TEST_F(ReleaseCommandsTest, SignsTheNamesAndFilesThatTheServerSends)
{
    // Adds a name with a multibyte sequence that cp1252 can hold, one with sequences it cannot, a
    // device name, two .upd files and Downloads.db.
    tree.Write("deploy/caf\xC3\xA9.txt", "cafe");
    tree.Write("deploy/data/COM1.log", "port");
    tree.Write("deploy/\xC5\x82\xC3\xB3"
               "d\xC5\xBA.txt",
               "lodz");
    tree.Write("deploy/readme.upd", "a file of the game");
    tree.Write("deploy/data/a.dat.upd", "where a.dat is downloaded");
    tree.Write("deploy/Downloads.db", "a launcher's record");

    // With names as stored, the device name and a.dat.upd are left out with a reason. readme.upd
    // is kept, unlike a.dat.upd, whose plain name is a listed file. Downloads.db is never
    // mentioned.
    const std::string asStored = SignEncoded("");
    EXPECT_EQ(SignedNames(),
              (std::vector<std::string>{"bin\\dEveve.exe", "caf\xC3\xA9.txt", "data\\a.dat", "readme.upd",
                                        "\xC5\x82\xC3\xB3"
                                        "d\xC5\xBA.txt"}));
    EXPECT_NE(asStored.find("left out \"data\\COM1.log\": a Windows device name"), std::string::npos)
        << asStored;
    EXPECT_NE(
        asStored.find("left out \"data\\a.dat.upd\": the launcher downloads \"data\\a.dat\" to this name"),
        std::string::npos)
        << asStored;
    EXPECT_EQ(asStored.find("Downloads.db"), std::string::npos) << "never listed: " << asStored;

    // With cp1252, the first name is re-encoded to a single byte, and the name cp1252 cannot write
    // is left out with a message saying so.
    const std::string converted = SignEncoded("cp1252");
    EXPECT_EQ(SignedNames(),
              (std::vector<std::string>{"bin\\dEveve.exe", "caf\xE9.txt", "data\\a.dat", "readme.upd"}));
    EXPECT_NE(converted.find("cannot be written in cp1252"), std::string::npos) << converted;

    std::ostringstream out;
    // Show must be given the same code page as signing: cp1252 matches, while names as stored do
    // not.
    EXPECT_TRUE(aus::tools::Show(Deployment(), "cp1252", Now, out)) << out.str();
    out.str("");
    EXPECT_FALSE(aus::tools::Show(Deployment(), "", Now, out)) << "names as stored differ from those signed";
    // An unknown code page throws CommandError.
    EXPECT_THROW(SignEncoded("no-such-code-page"), CommandError);
}

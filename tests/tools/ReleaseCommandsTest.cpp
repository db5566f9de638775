#include "ReleaseCommands.hpp"

#include "base/HashFile.hpp"
#include "release/Ed25519.hpp"
#include "release/ReleaseStatement.hpp"
#include "release/StatementFile.hpp"
#include "update/RootFiles.hpp"
#include "update/TempTree.hpp"

#include <gtest/gtest.h>

#include <sstream>

using aus::tools::CommandError;
using aus::tools::SignRequest;

namespace {

constexpr std::uint64_t Now = 1'800'000'000;

class ReleaseCommandsTest : public ::testing::Test
{
protected:
    ReleaseCommandsTest()
    {
        tree.Write("deploy/bin/dEveve.exe", "game");
        tree.Write("deploy/data/a.dat", "level one");
        std::ostringstream key;
        std::ostringstream notes;
        aus::tools::Keygen(KeyFile(), key, notes);
        keyText = key.str();
    }

    std::string KeyFile() const { return (tree.Root() / "release.key").string(); }
    std::string Deployment() const { return (tree.Root() / "deploy").string(); }

    std::uint64_t Sign(std::optional<std::uint64_t> number = std::nullopt, std::uint64_t validDays = 30)
    {
        std::ostringstream out;
        return aus::tools::Sign(SignRequest{KeyFile(), Deployment(), validDays, number, Now}, out);
    }

    release::ReleaseStatement Signed() const
    {
        const auto bytes =
            release::ReadIfPresent((tree.Root() / "deploy" / ReleaseStatementFileName).string());
        return release::DecodeStatement(bytes.value()).statement;
    }

    std::pair<bool, std::string> Show(std::uint64_t now = Now) const
    {
        std::ostringstream out;
        const bool good = aus::tools::Show(Deployment(), now, out);
        return {good, out.str()};
    }

    TempTree tree;
    std::string keyText;
};

} // namespace

TEST_F(ReleaseCommandsTest, EachSignatureTakesTheNextNumber)
{
    EXPECT_EQ(keyText, release::KeyText(release::SigningKey::Load(KeyFile()).Public()) + "\n");
    EXPECT_EQ(Sign(), 1u);
    EXPECT_EQ(Sign(), 2u);
    EXPECT_EQ(Sign(10), 10u);
    EXPECT_THROW(Sign(10), CommandError) << "a number launchers would refuse";
    EXPECT_THROW(Sign(3), CommandError);
    EXPECT_EQ(Signed().number, 10u);
    EXPECT_EQ(Signed().validUntil, Now + 30 * 24 * 3600);
    EXPECT_THROW(Sign(std::nullopt, 0), CommandError);
}

TEST_F(ReleaseCommandsTest, TheStatementListsTheDeploymentButNotItself)
{
    tree.Write("deploy/Update.db", "cache");
    Sign();
    Sign();
    const auto statement = Signed();
    ASSERT_EQ(statement.files.size(), 2u);
    EXPECT_EQ(statement.files[0].name, "bin\\dEveve.exe");
    EXPECT_EQ(statement.files[1].name, "data\\a.dat");
    EXPECT_EQ(statement.files[1].digest, base::HashFile((tree.Root() / "deploy/data/a.dat").string()));
}

TEST_F(ReleaseCommandsTest, ShowSaysWhetherTheDeploymentStillMatches)
{
    EXPECT_FALSE(Show().first);
    EXPECT_NE(Show().second.find("no release statement"), std::string::npos);
    Sign();
    auto [good, text] = Show();
    EXPECT_TRUE(good) << text;
    EXPECT_NE(text.find("release      1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("deployment   matches"), std::string::npos) << text;
    EXPECT_NE(text.find(keyText.substr(0, 64)), std::string::npos) << text;

    EXPECT_FALSE(Show(Now + 31 * 24 * 3600).first) << "expired";
    tree.Write("deploy/data/a.dat", "level two");
    std::tie(good, text) = Show();
    EXPECT_FALSE(good);
    EXPECT_NE(text.find("deployment   differs: data\\a.dat: SHA-256 differs"), std::string::npos) << text;
}

/*
 * Checks the release signing key: generating, saving and loading it, signing and verifying, and
 * the text form of a public key. Key files are written into a temporary folder from TempFolder.
 */
#include "release/Ed25519.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

using namespace release;

TEST(Ed25519, AKeySavedAndLoadedSignsTheSame)
{
    testsupport::TempFolder tree;
    const std::string path = (tree.Path() / "release.key").string();
    const SigningKey key = SigningKey::Generate();
    key.Save(path);
    // The saved key file must be readable and writable only by its owner.
    EXPECT_EQ(boost::filesystem::status(path).permissions() & 0777, 0600);
    // Saving a second key to the same path throws instead of replacing the first.
    EXPECT_THROW(SigningKey::Generate().Save(path), std::system_error) << "a key file is never overwritten";

    const SigningKey loaded = SigningKey::Load(path);
    EXPECT_EQ(loaded.Public(), key.Public());
    const std::vector<std::uint8_t> message{1, 2, 3};
    EXPECT_TRUE(Verify(key.Public(), message, loaded.Sign(message)));
    // Changing one message byte makes the same signature fail.
    EXPECT_FALSE(Verify(key.Public(), std::vector<std::uint8_t>{1, 2, 4}, loaded.Sign(message)));
}

TEST(Ed25519, LoadNamesTheFileItCannotUse)
{
    testsupport::TempFolder tree;
    tree.Write("not-a-key", "hello\n");
    // One file is absent and one holds text that is not a key; both errors must contain the file
    // name.
    for (const char* name : {"missing", "not-a-key"}) {
        try {
            SigningKey::Load((tree.Path() / name).string());
            ADD_FAILURE() << name << " loaded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

TEST(Ed25519, KeyTextRoundTripsAndRefusesOtherText)
{
    const PublicKey key = SigningKey::Generate().Public();
    const std::string text = KeyText(key);
    // 64 characters, accepted in either letter case.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(ParseKeyText(text), key);
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ParseKeyText(upper), key);
    for (const std::string& bad :
         {text.substr(1), text + "0", "g" + text.substr(1), std::string(), " " + text.substr(1)}) {
        EXPECT_EQ(ParseKeyText(bad), std::nullopt) << bad;
    }
}

TEST(Ed25519, ASignatureOfAnInvalidKeyNeverVerifies)
{
    PublicKey allOnes;
    allOnes.fill(0xFF);
    // An all-0xFF key with a zero signature must yield false rather than throw.
    EXPECT_FALSE(Verify(allOnes, std::vector<std::uint8_t>{1}, Signature{}));
}

/*
 * Checks the signed release statement. EncodeSignedPart writes a release number, two times, a key
 * and a file list sorted by name, and EncodeStatement adds a signature. DecodeStatement parses the
 * result back and throws StatementError on malformed input. Signed and Accepted wrap these the way
 * a reader would, requiring both the named key and the signature to hold. The last two tests cover
 * FirstDifference and Differences, which compare a signed file list with a listed one in name
 * order.
 */
#include "release/ReleaseStatement.hpp"
#include "release/Ed25519.hpp"
#include "update/FileEntry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace release;

namespace {

std::vector<std::uint8_t> Digest(std::uint8_t fill)
{
    return std::vector<std::uint8_t>(DigestSize, fill);
}

// Three files in name order: a required one, a required empty one and an optional one.
ReleaseStatement Sample()
{
    ReleaseStatement statement;
    statement.number = 7;
    statement.signedAt = 1'800'000'000;
    statement.validUntil = 1'802'592'000;
    statement.files = {
        {"bin\\dEveve.exe", 90408, Digest(1), true},
        {"data\\a.dat", 0, Digest(2), true},
        {"readme.txt", 12, Digest(3), false},
    };
    return statement;
}

std::vector<std::uint8_t> Signed(const SigningKey& key, ReleaseStatement statement)
{
    // The statement is signed by the key it names.
    statement.key = key.Public();
    const auto part = EncodeSignedPart(statement);
    return EncodeStatement(part, key.Sign(part));
}

bool Accepted(const std::vector<std::uint8_t>& bytes, const PublicKey& key)
{
    try {
        const SignedStatement decoded = DecodeStatement(bytes);
        // Accepted only when the statement names this key and its signature holds under it; any
        // StatementError counts as refused.
        return decoded.statement.key == key && Verify(key, decoded.signedBytes, decoded.signature);
    } catch (const StatementError&) {
        return false;
    }
}

} // namespace

TEST(ReleaseStatement, DecodesWhatWasSignedAndVerifies)
{
    const SigningKey key = SigningKey::Generate();
    const SignedStatement decoded = DecodeStatement(Signed(key, Sample()));
    const ReleaseStatement& statement = decoded.statement;
    EXPECT_EQ(statement.number, 7u);
    EXPECT_EQ(statement.signedAt, 1'800'000'000u);
    EXPECT_EQ(statement.validUntil, 1'802'592'000u);
    EXPECT_EQ(statement.key, key.Public());
    EXPECT_EQ(statement.files, Sample().files);
    EXPECT_TRUE(Verify(key.Public(), decoded.signedBytes, decoded.signature));
    EXPECT_FALSE(Verify(SigningKey::Generate().Public(), decoded.signedBytes, decoded.signature));
}

TEST(ReleaseStatement, OrderOfTheListDoesNotChangeTheBytes)
{
    ReleaseStatement reversed = Sample();
    std::reverse(reversed.files.begin(), reversed.files.end());
    // The encoder sorts the list, so a reversed list gives the same bytes.
    EXPECT_EQ(EncodeSignedPart(reversed), EncodeSignedPart(Sample()));

    std::vector<FileEntry> entries(2);
    entries[0].name = "z";
    entries[0].index = 0;
    entries[1].name = "\xC3\xA9"; // above 0x7F sorts after ASCII, as bytes
    entries[1].index = 1;
    const auto files = CanonicalFiles(entries);
    // If names were compared as signed char, the other name would come first.
    EXPECT_EQ(files[0].name, "z");
}

TEST(ReleaseStatement, EveryChangedByteIsRefused)
{
    const SigningKey key = SigningKey::Generate();
    const auto bytes = Signed(key, Sample());
    ASSERT_TRUE(Accepted(bytes, key.Public()));
    // Each byte, in the signed part or the signature, has its lowest bit flipped, and every one
    // must fail decoding, the key check or the signature.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto changed = bytes;
        changed[i] ^= 0x01;
        EXPECT_FALSE(Accepted(changed, key.Public())) << "byte " << i;
    }
}

TEST(ReleaseStatement, MalformedBytesAreRefused)
{
    const SigningKey key = SigningKey::Generate();
    const auto good = Signed(key, Sample());
    // Every proper prefix, from empty up to one byte short, must throw.
    for (std::size_t size = 0; size < good.size(); ++size) {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW(DecodeStatement(cut), StatementError) << "cut to " << size;
    }
    // Offsets into the signed part: format version at 4, count at 62, first file at 66.
    const std::size_t firstRequired = 66 + 4 + std::string("bin\\dEveve.exe").size() + 8 + DigestSize;
    // The count is little-endian at 62 to 65. Setting 62 to 4 claims one more file than the three
    // present, and setting 65 makes the count huge. Byte 69 is the high byte of the first name's
    // length. A required flag of 2 is refused.
    const struct
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
    } cases[] = {
        {"trailing byte", [](auto& b) { b.push_back(0); }},
        {"format version 2", [](auto& b) { b[4] = 2; }},
        {"required flag 2", [&](auto& b) { b[firstRequired] = 2; }},
        {"a file count above the files", [](auto& b) { b[62] = 4; }},
        {"a huge file count", [](auto& b) { b[65] = 0xFF; }},
        {"a name length past the end", [](auto& b) { b[69] = 0x7F; }},
        {"another magic", [](auto& b) { b[3] = 'X'; }},
    };
    for (const auto& test : cases) {
        auto bytes = good;
        test.change(bytes);
        // Each change on its own must make decoding throw.
        EXPECT_THROW(DecodeStatement(bytes), StatementError) << test.what;
    }
}

TEST(ReleaseStatement, NamesOutOfOrderOrTwiceAreRefused)
{
    ReleaseStatement twice = Sample();
    twice.files.push_back(twice.files[0]);
    // A duplicated name cannot be encoded.
    EXPECT_THROW(EncodeSignedPart(twice), StatementError);

    ReleaseStatement unread = Sample();
    unread.files[1].digest.clear();
    // An empty digest is refused when encoding rather than written out.
    EXPECT_THROW(EncodeSignedPart(unread), StatementError);

    // Swap the two first names in the bytes: both are 10 and 14 bytes, so
    // rename the second to sort before the first instead.
    ReleaseStatement ordered = Sample();
    ordered.files = {{"b", 1, Digest(1), true}, {"c", 1, Digest(2), true}};
    // A zero signature is enough, since DecodeStatement only parses and signatures are checked
    // separately.
    auto bytes = EncodeStatement(EncodeSignedPart(ordered), Signature{});
    // 66 for the start of the list, then the first entry (name count 4, one-byte name, size 8, the
    // digest and the required flag), then the second entry's 4-byte name count.
    const std::size_t secondName = 66 + (4 + 1 + 8 + DigestSize + 1) + 4;
    ASSERT_EQ(bytes[secondName], 'c');
    bytes[secondName] = 'a';
    // "a" after "b" is out of order.
    EXPECT_THROW(DecodeStatement(bytes), StatementError);
    bytes[secondName] = 'b';
    // "b" twice is a duplicate.
    EXPECT_THROW(DecodeStatement(bytes), StatementError);
}

TEST(ReleaseStatement, FirstDifferenceNamesTheFileAndWhat)
{
    const auto signedFiles = Sample().files;
    const struct
    {
        const char* expected;
        std::function<void(std::vector<ReleaseFile>&)> change;
    } cases[] = {
        {"data\\a.dat: SHA-256 differs from the signed one", [](auto& f) { f[1].digest = Digest(9); }},
        {"data\\a.dat: size 5, signed 0", [](auto& f) { f[1].size = 5; }},
        {"readme.txt: required flag differs from the signed one", [](auto& f) { f[2].required = true; }},
        {"data\\a.dat: signed but not listed", [](auto& f) { f.erase(f.begin() + 1); }},
        {"readme.txt: signed but not listed", [](auto& f) { f.pop_back(); }},
        {"data\\b.dat: listed but not signed",
         [](auto& f) {
             // Inserted at 2, so the listed files stay in name order.
             f.insert(f.begin() + 2, ReleaseFile{"data\\b.dat", 1, Digest(4), true});
         }},
        {"zz: listed but not signed",
         [](auto& f) {
             f.push_back(ReleaseFile{"zz", 1, Digest(4), true});
         }},
    };
    // Equal lists have no difference.
    EXPECT_EQ(FirstDifference(signedFiles, signedFiles), std::nullopt);
    for (const auto& test : cases) {
        auto listed = signedFiles;
        test.change(listed);
        // Only the first difference in name order is returned; "none" marks an unexpected nullopt.
        EXPECT_EQ(FirstDifference(signedFiles, listed).value_or("none"), test.expected);
    }
}

// A dropped or added name does not hide the differences after it.
TEST(ReleaseStatement, DifferencesNameEveryFileInNameOrder)
{
    const auto signedFiles = Sample().files;
    // Compared with Sample, the first file has a new digest, data\a.dat is replaced by data\b.dat,
    // readme.txt grows by one byte, and zz is added.
    std::vector<ReleaseFile> listed = {
        {"bin\\dEveve.exe", 90408, Digest(8), true},
        {"data\\b.dat", 1, Digest(4), true},
        {"readme.txt", 13, Digest(3), false},
        {"zz", 1, Digest(5), true},
    };
    const std::vector<std::string> all = {
        "bin\\dEveve.exe: SHA-256 differs from the signed one",
        "data\\a.dat: signed but not listed",
        "data\\b.dat: listed but not signed",
        "readme.txt: size 13, signed 12",
        "zz: listed but not signed",
    };
    EXPECT_EQ(Differences(signedFiles, listed), all);
    // A limit of 2 keeps the first two, in the same order.
    EXPECT_EQ(Differences(signedFiles, listed, 2), std::vector<std::string>(all.begin(), all.begin() + 2));
    EXPECT_TRUE(Differences(signedFiles, signedFiles).empty());
    // Against an empty signed list, each of the three listed files is reported.
    EXPECT_EQ(Differences({}, signedFiles).size(), 3u);
}

/*
 * Tests base::HashFile, base::Sha256 and base::HashInParallel against known SHA-256 digests.
 * HashFile is checked for its digest, for the bytes it appends to an optional buffer, and for
 * unreadable inputs that must give an empty digest. Sha256 is checked by feeding the same input in
 * pieces of varied size. HashInParallel runs one job per file and must write each job's results
 * only to that job's own outputs.
 */
#include "base/HashFile.hpp"
#include "base/Sha256.hpp"

#include "support/Files.hpp"
#include "support/Patterns.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// One test input and its expected digest in lowercase hex, the form it is compared against after
// testsupport::Hex.
struct Vector
{
    std::string contents;
    std::string sha256;
};

// FIPS 180-2 examples, plus sizes that straddle the read block.
std::vector<Vector> KnownVectors()
{
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

using base::HashFile;

} // namespace

TEST(HashFile, MatchesKnownDigestsAndAppendsTheContents)
{
    testsupport::TempFolder tree;
    for (const Vector& v : KnownVectors()) {
        const std::string path = tree.Write("file", v.contents).string();
        EXPECT_EQ(testsupport::Hex(HashFile(path)), v.sha256) << v.contents.size() << " bytes";

        // The buffer starts with one byte, so the checks below show that HashFile appends after
        // existing contents instead of replacing them.
        std::vector<std::uint8_t> content{'x'};
        EXPECT_EQ(testsupport::Hex(HashFile(path, &content)), v.sha256);
        ASSERT_EQ(content.size(), v.contents.size() + 1);
        EXPECT_EQ(content.front(), 'x');
        EXPECT_TRUE(std::equal(v.contents.begin(), v.contents.end(), content.begin() + 1));
    }
}

TEST(HashFile, AFileThatCannotBeReadHasAnEmptyDigest)
{
    testsupport::TempFolder tree;
    // A missing file gives an empty digest, not the digest of no bytes.
    EXPECT_TRUE(HashFile((tree.Path() / "missing").string()).empty());
    // Opens on POSIX, but every read fails: no digest of an empty stream.
    boost::filesystem::create_directory(tree.Path() / "directory");
    EXPECT_TRUE(HashFile((tree.Path() / "directory").string()).empty());
}

TEST(HashFile, AFileWithoutReadPermissionHasAnEmptyDigest)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file whatever its permissions";
    }
    testsupport::TempFolder tree;
    const auto path = tree.Write("locked", "secret");
    boost::filesystem::permissions(path, boost::filesystem::no_perms);
    std::vector<std::uint8_t> content;
    // The buffer must also stay empty, so nothing is appended from a file that could not be read.
    EXPECT_TRUE(HashFile(path.string(), &content).empty());
    EXPECT_TRUE(content.empty());
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    for (const Vector& v : KnownVectors()) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65537}}) {
            base::Sha256 hasher;
            for (std::size_t at = 0; at < v.contents.size(); at += piece) {
                // The last piece is cut to the bytes that remain, so exactly the whole input is
                // fed. Example: 1,000,000 bytes in pieces of 65537 end with a piece of 1,000,000 −
                // 15 × 65537 = 16,945 bytes.
                hasher.Update(v.contents.data() + at, std::min(piece, v.contents.size() - at));
            }
            EXPECT_EQ(testsupport::Hex(hasher.Final()), v.sha256)
                << v.contents.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(HashInParallel, EachJobGetsTheDigestAndBytesOfItsOwnFile)
{
    testsupport::TempFolder tree;
    std::vector<std::string> contents;
    for (int i = 0; i < 40; ++i) {
        // File i holds i × 5000 copies of one letter, so sizes run from 0 to 195,000 bytes and
        // neighbouring files differ in both length and letter.
        contents.push_back(std::string(static_cast<std::size_t>(i) * 5000, static_cast<char>('a' + i % 26)));
    }
    // One more digest for a file that is not there.
    std::vector<std::vector<std::uint8_t>> digests(contents.size() + 1, {1});
    std::vector<std::vector<std::uint8_t>> bytes(contents.size());
    std::vector<base::HashJob> jobs;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto path = tree.Write("file" + std::to_string(i), contents[i]).string();
        // Every other job keeps the bytes it read.
        jobs.push_back({path, &digests[i], i % 2 == 0 ? &bytes[i] : nullptr});
    }
    jobs.push_back({(tree.Path() / "missing").string(), &digests.back(), nullptr});
    base::HashInParallel(jobs);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Each parallel digest must equal what one plain HashFile call gives for the same path.
        // Jobs given no byte buffer leave their entry in bytes empty.
        EXPECT_EQ(digests[i], HashFile(jobs[i].path)) << i;
        EXPECT_EQ(std::string(bytes[i].begin(), bytes[i].end()), i % 2 == 0 ? contents[i] : "") << i;
    }
    EXPECT_TRUE(digests.back().empty());
}

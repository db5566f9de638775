/*
 * Checks HashFile against known SHA-256 digests and against files it cannot read. Each vector is
 * written to a temporary file and hashed twice: once alone, and once with a buffer that already
 * holds one byte. The second call must give the same digest and append the file's bytes after that
 * byte. A missing path, a directory and a file without read permission each give an empty digest,
 * and the buffer stays empty.
 */
#include "update/FileList.hpp"

#include "TempTree.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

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

} // namespace

TEST(HashFile, MatchesKnownDigestsAndAppendsTheContents)
{
    TempTree tree;
    for (const Vector& v : KnownVectors()) {
        const std::string path = tree.Write("file", v.contents).string();
        EXPECT_EQ(Hex(HashFile(path)), v.sha256) << v.contents.size() << " bytes";

        // The buffer starts with one byte so the test can tell that HashFile appends after
        // existing content rather than replacing it.
        std::vector<std::uint8_t> content{'x'};
        EXPECT_EQ(Hex(HashFile(path, &content)), v.sha256);
        // The size is the original byte plus every byte of the file, so the empty vector leaves
        // exactly one byte.
        ASSERT_EQ(content.size(), v.contents.size() + 1);
        EXPECT_EQ(content.front(), 'x');
        EXPECT_TRUE(std::equal(v.contents.begin(), v.contents.end(), content.begin() + 1));
    }
}

TEST(HashFile, AFileThatCannotBeReadHasAnEmptyDigest)
{
    TempTree tree;
    EXPECT_TRUE(HashFile((tree.Root() / "missing").string()).empty());
    // Opens on POSIX, but every read fails: no digest of an empty stream.
    boost::filesystem::create_directory(tree.Root() / "directory");
    EXPECT_TRUE(HashFile((tree.Root() / "directory").string()).empty());
}

TEST(HashFile, AFileWithoutReadPermissionHasAnEmptyDigest)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file whatever its permissions";
    }
    TempTree tree;
    const auto path = tree.Write("locked", "secret");
    boost::filesystem::permissions(path, boost::filesystem::no_perms);
    std::vector<std::uint8_t> content;
    // A failed read must also leave the buffer untouched, with no partial content added before the
    // failure.
    EXPECT_TRUE(HashFile(path.string(), &content).empty());
    EXPECT_TRUE(content.empty());
}

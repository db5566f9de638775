// The check of the downloads against the server's list, on real files.
#include "launcher/DownloadCheck.hpp"

#include "base/HashFile.hpp"
#include "support/Files.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

using launcher::ExpectedFile;
using launcher::FindMismatches;

// Hashes `bytes` by writing them to one scratch file in the tree, which is overwritten on each
// call.
std::vector<std::uint8_t> DigestOf(const testsupport::TempFolder& tree, const std::string& bytes)
{
    return base::HashFile(tree.Write("digest-source", bytes).string());
}

TEST(DownloadCheck, FindsTheFilesThatDifferInSizeOrDigest)
{
    testsupport::TempFolder tree;
    const auto digest = DigestOf(tree, "content");
    const auto path = [&](const char* name) { return (tree.Path() / name).string(); };
    tree.Write("right", "content");
    tree.Write("other", "CONTENT");
    tree.Write("short", "cont");
    const std::vector<ExpectedFile> files{
        {path("right"), 7, digest, std::nullopt},
        {path("other"), 7, digest, std::nullopt},
        {path("short"), 7, digest, std::nullopt},
        {path("missing"), 7, digest, std::nullopt},
        // The digest taken while writing is trusted: the file is not read again.
        {path("other"), 7, digest, digest},
        {path("right"), 7, digest, std::vector<std::uint8_t>(32, 0)},
    };
    // 0 matches. 1 differs in content, 2 in size, and 3 is missing. 4's digest, taken during
    // writing, matches even though its bytes differ, and 5's zero digest does not match.
    EXPECT_EQ(FindMismatches(files), (std::vector<std::size_t>{1, 2, 3, 5}));
}

TEST(DownloadCheck, AFailureOnAnyThreadIsThrownAfterEveryThreadHasEnded)
{
    testsupport::TempFolder tree;
    std::vector<ExpectedFile> files;
    for (int i = 0; i < 16; ++i) {
        const auto path = tree.Write("file" + std::to_string(i), "content").string();
        // The empty expected digest does not matter here, since every hash throws before any
        // comparison.
        files.push_back({path, 7, {}, std::nullopt});
    }
    // Every hash throws, and the exception must come out of `FindMismatches` with its type
    // `std::bad_alloc` unchanged.
    const auto noMemory = [](const std::string&) -> std::vector<std::uint8_t> { throw std::bad_alloc(); };
    EXPECT_THROW(FindMismatches(files, noMemory), std::bad_alloc);
}

} // namespace

// File names in the Windows ANSI code page: the list, its Update.db cache and
// the installed files keep the name's bytes, so the digests found on disk are
// filed under the same names the server sends.
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "update/FileList.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Written through the ANSI API, as the game client's own files are. Dated well
// before the cache saved below: a record not older than the cache is hashed again.
void WriteAnsiFile(const std::string& path, const std::string& bytes)
{
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "create " << path << ": error " << GetLastError();
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // 2023-11-14 in 100 ns steps since 1601.
    ULARGE_INTEGER ticks;
    ticks.QuadPart = (1700000000ULL + 11644473600ULL) * 10000000ULL;
    FILETIME writtenAt;
    writtenAt.dwLowDateTime = ticks.LowPart;
    writtenAt.dwHighDateTime = ticks.HighPart;
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &writtenAt)) << "date " << path;
    CloseHandle(file);
}

std::vector<std::string> Names(const FileList& list)
{
    std::vector<std::string> names;
    for (const auto& entry : list.Entries()) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileListAnsiNames, SurviveListingAndTheCacheByteForByte)
{
    testsupport::TempFolder tree;
    const std::string root = tree.Text();
    ASSERT_TRUE(CreateDirectoryA((root + "\\\xC4rger").c_str(), nullptr));
    WriteAnsiFile(root + "\\caf\xE9.txt", "abc");
    WriteAnsiFile(root + "\\\xC4rger\\na\xEFve.bin", "");

    FileList list(root);
    list.Rebuild(false, 0);
    const std::vector<std::string> expected = {"caf\xE9.txt", "\xC4rger\\na\xEFve.bin"};
    ASSERT_EQ(Names(list), expected);
    for (const auto& entry : list.Entries()) {
        if (entry.name == "caf\xE9.txt") {
            EXPECT_EQ(entry.size, 3u);
            EXPECT_EQ(testsupport::Hex(entry.digest),
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        }
    }

    ASSERT_TRUE(list.Save());
    FileList cached(root);
    ASSERT_TRUE(cached.Load());
    EXPECT_EQ(Names(cached), expected);
    EXPECT_FALSE(cached.IsModified()) << "the names read back must match the files on disk";
}

} // namespace

// The launcher's own opens on Windows: long paths through their "\\?\" form,
// and downloads that are created new below a root.
#include "base/LongPath.hpp"
#include "Network/Common/File.hpp"
#include "base/ConfinedFile.hpp"
#include "base/DirectoryWalk.hpp"
#include "base/HashFile.hpp"
#include "base/ReplaceFile.hpp"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <windows.h>
// The system header names its own call ReplaceFile.
#undef ReplaceFile

namespace {

namespace fs = boost::filesystem;
using network::common::File;
using ::testing::StartsWith;

// A folder of its own below the system's temporary folder, removed at the end.
class Folder
{
public:
    Folder() : path((fs::temp_directory_path() / fs::unique_path("aus-long-%%%%-%%%%")).string())
    {
        fs::create_directories(path);
    }
    ~Folder()
    {
        boost::system::error_code ignored;
        fs::remove_all(base::PathToOpen(fs::path(path)), ignored);
    }
    const std::string path;
};

// Deeper than the classic 260 characters, in five folders of 60.
std::string LongRelative(const std::string& name)
{
    std::string relative;
    for (int i = 0; i < 5; ++i) {
        relative += std::string(60, static_cast<char>('a' + i)) + "\\";
    }
    return relative + name;
}

TEST(LongPath, MakesAWholeAbsolutePathWithThePrefix)
{
    wchar_t current[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
    std::wstring here = current;
    if (here.back() == L'\\') {
        here.pop_back();
    }
    struct Case
    {
        const char* path;
        std::wstring expected;
    };
    const Case cases[] = {
        {"C:\\games\\data\\x.upd", L"\\\\?\\C:\\games\\data\\x.upd"},
        {"C:/games/data/x.upd", L"\\\\?\\C:\\games\\data\\x.upd"},
        {"C:\\games\\bin\\..\\data\\.\\x.upd", L"\\\\?\\C:\\games\\data\\x.upd"},
        {"\\\\server\\share\\x.upd", L"\\\\?\\UNC\\server\\share\\x.upd"},
        {"\\\\?\\C:\\kept as it is", L"\\\\?\\C:\\kept as it is"},
        {"..\\x.upd", L"\\\\?\\" + here.substr(0, here.rfind(L'\\')) + L"\\x.upd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(base::LongPath(c.path), c.expected);
    }
}

// Without the long form, the narrow calls stop at 260 characters on Windows.
TEST(LongPath, TheLaunchersOpensWorkBeyond260Characters)
{
    Folder folder;
    const std::string relative = LongRelative("level.dat");
    const std::string path = folder.path + "\\" + relative;
    ASSERT_GT(path.size(), 260u);

    File download(1, folder.path, relative + ".upd", 6, File::Hashing::WhileWriting);
    download.Write(3, std::span<const char>("def", 3), File::AfterWrite::Close);
    download.Write(0, std::span<const char>("abc", 3), File::AfterWrite::Close);
    const auto digest = download.Digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, base::HashFile(path + ".upd"));
    EXPECT_EQ(digest->size(), 32u);

    // The narrow call that a plain open ends in refuses the same path.
    const HANDLE narrow = ::CreateFileA((path + ".upd").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(narrow, INVALID_HANDLE_VALUE);
    if (narrow != INVALID_HANDLE_VALUE) {
        ::CloseHandle(narrow);
    }

    base::ReplaceFile(path, "replaced", base::Permissions::New);
    EXPECT_EQ(base::HashFile(path).size(), 32u);
    std::FILE* file = base::OpenFile(path, "rb");
    ASSERT_NE(file, nullptr);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 8u);
    std::fclose(file);
    EXPECT_EQ(std::string(text), "replaced");

    base::RemoveTree(fs::path(folder.path + "\\" + std::string(60, 'a')));
    EXPECT_EQ(::GetFileAttributesW(base::LongPath(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

// Held by the launcher, a download can be read by others but not written.
TEST(ConfinedFile, NoOtherWriterWhileHeldAndNoReopenOfAnotherFile)
{
    Folder folder;
    auto held = base::ConfinedFile::Create(folder.path, "sub\\x.upd");
    const std::wstring wide = base::LongPath(folder.path + "\\sub\\x.upd");
    const HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
    }
    const auto identity = held.Identity();
    held.Close();

    // Another file renamed over it (made first, so it cannot reuse the file's number).
    const std::wstring otherPath = base::LongPath(folder.path + "\\sub\\other");
    const HANDLE other = ::CreateFileW(otherPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ::CloseHandle(other);
    ASSERT_TRUE(::MoveFileExW(otherPath.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING));
    try {
        base::ConfinedFile::Reopen(folder.path, "sub\\x.upd", identity);
        ADD_FAILURE() << "no error";
    } catch (const base::ConfinedFileError& error) {
        EXPECT_EQ(error.Detail(), "replaced by another file");
    }
}

} // namespace

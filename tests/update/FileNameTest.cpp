#include "update/FileName.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(IsSafeName, AcceptsOnlyRelativeNamesBelowTheRoot)
{
    struct Case
    {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"a", true},
        {"Game.exe", true},
        {"data\\textures\\sky.dds", true},
        {"name with blanks.txt", true},
        {"...", true},
        {"..name", true},
        {"caf\xC3\xA9.txt", true},
        {"", false},
        {"\\", false},
        {"\\etc\\passwd", false},
        {"/etc/passwd", false},
        {"data/file", false},
        {"..", false},
        {".", false},
        {"..\\outside", false},
        {"data\\..\\..\\outside", false},
        {"data\\.\\file", false},
        {"data\\", false},
        {"data\\\\file", false},
        {"C:\\Windows\\system.ini", false},
        {"C:file", false},
        {"file.txt:stream", false},
        {"line\nbreak", false},
        {"tab\tname", false},
        {std::string("nul\0byte", 8), false},
        {"\x1f", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeName(c.name), c.safe) << '"' << c.name << '"';
    }
}

TEST(PathOfName, EveryBackslashBecomesALevel)
{
    const boost::filesystem::path root("/install/root");
    EXPECT_EQ(PathOfName(root, "file.txt"), root / "file.txt");
    const boost::filesystem::path nested = PathOfName(root, "data\\sub\\file.txt");
    EXPECT_EQ(nested, root / "data" / "sub" / "file.txt");
    EXPECT_EQ(nested.filename().string(), "file.txt");
    EXPECT_EQ(nested.parent_path().filename().string(), "sub");
}

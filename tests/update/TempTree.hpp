/*
 * Provides two header-only test helpers: `Hex`, which spells out a digest, and `TempTree`, a fresh
 * uniquely named folder under the system temp directory. `TempTree` writes, reads and re-dates
 * files by paths relative to that folder, and removes the whole folder in its destructor. Copying
 * is deleted, so the folder has one owner that removes it once.
 */
#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

// Lowercase hexadecimal of a digest.
inline std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // The high nibble comes first, so 0x3C becomes "3c".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A temporary directory that a test fills with files; gone with the object.
class TempTree
{
public:
    TempTree()
        : root(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("update-test-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(root);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree()
    {
        boost::system::error_code ignored;
        // The `error_code` overload keeps the destructor from throwing if removal fails.
        boost::filesystem::remove_all(root, ignored);
    }

    const boost::filesystem::path& Root() const { return root; }
    std::string RootText() const { return root.string(); }

    // Writes a file below the root, creating its directories; `relative` uses '/'.
    boost::filesystem::path Write(const std::string& relative, const std::string& bytes) const
    {
        const boost::filesystem::path path = root / relative;
        boost::filesystem::create_directories(path.parent_path());
        // `trunc` makes a rewrite replace the old bytes, and `binary` keeps them byte for byte.
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    std::vector<std::uint8_t> Read(const std::string& relative) const
    {
        std::ifstream in((root / relative).string(), std::ios::binary);
        // If the file cannot be opened, the range is empty and an empty vector is returned.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void SetWriteTime(const std::string& relative, std::time_t time) const
    {
        // The file must already exist; `Write` it first.
        boost::filesystem::last_write_time(root / relative, time);
    }

private:
    boost::filesystem::path root;
};

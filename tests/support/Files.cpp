/*
 * Gives tests a temporary folder tied to an object's lifetime, whole-file reads and writes,
 * polling for text in a file another process writes, and snapshots of directory trees compared by
 * relative name and bytes. TempFolder builds every path below its own folder and writes through
 * WriteFile, which creates parent directories first. WorkingDirectory changes the process's
 * current directory and changes it back on destruction. Both destructors use the error_code
 * overloads, so cleanup failures are ignored instead of thrown from a destructor. TreeOf reads
 * each regular file with ReadFile, and Differences reports names only, never contents.
 */
#include "support/Files.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix)
    : path(fs::temp_directory_path() / fs::unique_path(prefix + "-%%%%-%%%%-%%%%"))
{
    // Throws on failure, so a constructed TempFolder always has an existing folder.
    fs::create_directories(path);
}

TempFolder::~TempFolder()
{
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string TempFolder::operator/(const std::string& relative) const
{
    return (path / relative).string();
}

fs::path TempFolder::Write(const std::string& relative, std::string_view bytes) const
{
    const fs::path file = path / relative;
    WriteFile(file, bytes);
    return file;
}

fs::path TempFolder::Write(const std::string& relative, const Bytes& bytes) const
{
    // Views the bytes as chars without building a string, then shares the text overload's path
    // handling.
    return Write(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes TempFolder::Read(const std::string& relative) const
{
    return ReadBytes(path / relative);
}

void TempFolder::SetWriteTime(const std::string& relative, std::time_t time) const
{
    fs::last_write_time(path / relative, time);
}

// The old directory is taken before the change; if the change throws, the destructor never runs,
// so nothing needs restoring.
WorkingDirectory::WorkingDirectory(const fs::path& directory) : previous(fs::current_path())
{
    fs::current_path(directory);
}

WorkingDirectory::~WorkingDirectory()
{
    boost::system::error_code ignored;
    fs::current_path(previous, ignored);
}

void WriteFile(const fs::path& path, std::string_view bytes)
{
    // A bare file name has no parent to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // trunc drops any old content; binary keeps bytes from being translated on Windows.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write sets failbit on the stream, so it surfaces here as an exception
    // instead of a missing file.
    if (!out.flush()) {
        throw std::runtime_error("write " + path.string());
    }
}

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream contents;
    // If the file did not open, nothing is copied and the result is empty.
    contents << in.rdbuf();
    return contents.str();
}

Bytes ReadBytes(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitForText(const fs::path& path, std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole file each pass and checks before the deadline, so a zero timeout still
    // looks once.
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A one-second timeout gives about 50 reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Tree TreeOf(const fs::path& directory)
{
    Tree tree;
    // The iterator throws if the directory does not exist.
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        // symlink_status keeps links out of the tree instead of following them.
        if (fs::is_regular_file(it->symlink_status())) {
            // generic_string uses '/' everywhere, so "sub/a.txt" is the key on every platform.
            tree[fs::relative(it->path(), directory).generic_string()] = ReadFile(it->path());
        }
    }
    return tree;
}

std::vector<std::string> Differences(const Tree& actual, const Tree& expected)
{
    std::vector<std::string> differences;
    // Names in actual come first, then the ones only in expected. For actual {a, b} and expected
    // {b with other bytes, c}, the result is "unexpected a", "differs b", "missing c".
    for (const auto& [name, bytes] : actual) {
        const auto other = expected.find(name);
        if (other == expected.end()) {
            differences.push_back("unexpected " + name);
        } else if (other->second != bytes) {
            differences.push_back("differs " + name);
        }
    }
    for (const auto& [name, bytes] : expected) {
        if (!actual.contains(name)) {
            differences.push_back("missing " + name);
        }
    }
    return differences;
}

} // namespace testsupport

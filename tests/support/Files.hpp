#pragma once

// Files for tests: a temporary folder that goes with the object, whole-file
// reads and writes, and trees of files compared by name and bytes. Portable:
// the Windows test build uses these too.

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;
// The regular files below a folder by relative path (with '/'), and their bytes.
using Tree = std::map<std::string, std::string>;

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object goes.
class TempFolder
{
public:
    // `prefix` starts the folder's name, so that a leftover tells which suite made it.
    explicit TempFolder(const std::string& prefix = "aus-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& Path() const { return path; }
    std::string Text() const { return path.string(); }
    // The path of `relative` (with '/') below the folder, as text.
    std::string operator/(const std::string& relative) const;

    // Writes a file below the folder, creating its directories.
    boost::filesystem::path Write(const std::string& relative, std::string_view bytes) const;
    boost::filesystem::path Write(const std::string& relative, const Bytes& bytes) const;
    Bytes Read(const std::string& relative) const;
    void SetWriteTime(const std::string& relative, std::time_t time) const;

private:
    boost::filesystem::path path;
};

// Makes a folder the working directory while alive, then returns to the one before.
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const boost::filesystem::path& directory);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    boost::filesystem::path previous;
};

// Writes the whole file, creating its directories; throws when it cannot.
void WriteFile(const boost::filesystem::path& path, std::string_view bytes);
void WriteFile(const boost::filesystem::path& path, const Bytes& bytes);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const boost::filesystem::path& path);
Bytes ReadBytes(const boost::filesystem::path& path);

// Polls until the file holds `text` or the time is up.
bool WaitForText(const boost::filesystem::path& path, std::string_view text,
                 std::chrono::milliseconds timeout);

Tree TreeOf(const boost::filesystem::path& directory);
// The names whose bytes differ between two trees, or that only one holds; empty
// when they are equal. Readable in a failure, unlike the bytes themselves.
std::vector<std::string> Differences(const Tree& actual, const Tree& expected);

} // namespace testsupport

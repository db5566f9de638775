#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace base {

// Which file an open handle is: the device and inode on POSIX, the volume
// serial number and file index on Windows.
struct FileIdentity
{
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file below a root folder that the launcher writes itself. No link or
// junction below the root is ever followed: not as a folder on the way, not
// as the file. The file is created new and reopened only while it is still
// the file that was created.
//
// While a handle is open, on Windows no other process may open the file for
// writing (no write sharing). POSIX has no such lock: the file is created with
// mode 0600 (less under the umask), so that only the launcher's own user can
// write it, and its identity and size are checked again when it is reopened.
//
// Failures throw ConfinedFileError; the caller adds the step and the path.
class ConfinedFileError : public std::system_error
{
public:
    ConfinedFileError(std::error_code error, std::string detail)
        : std::system_error(detail.empty() ? std::system_error(error) : std::system_error(error, detail)),
          detail(std::move(detail))
    {
    }
    // What was in the way ("/root/data is a link, not followed"); may be empty.
    const std::string& Detail() const noexcept { return detail; }

private:
    std::string detail;
};

// While one lives on a thread, the folder that the thread's last ConfinedFile
// call walked to stays open, and a later call for a file in that same folder
// below the same root starts from it: many small files in one folder cost one
// walk instead of one each. The folders were checked for links when walked;
// after that only the launcher's own user can move them. A cache on another
// thread, or a later one on this thread, walks again from the root.
class ConfinedFolderCache
{
public:
    ConfinedFolderCache();
    ~ConfinedFolderCache();
    ConfinedFolderCache(const ConfinedFolderCache&) = delete;
    ConfinedFolderCache& operator=(const ConfinedFolderCache&) = delete;

    // The one active on this thread, or none.
    static ConfinedFolderCache* Current();
    // The folder kept for `key`, or -1.
    int Find(const std::string& key) const;
    // Keeps `folder` (now owned here) for `key`, closing the one kept before.
    void Keep(std::string key, int folder);

private:
    ConfinedFolderCache* outer;
    std::string key;
    int folder = -1;
};

class ConfinedFile
{
public:
    ConfinedFile(ConfinedFile&& other) noexcept;
    ConfinedFile& operator=(ConfinedFile&& other) noexcept;
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;
    ~ConfinedFile();

    // Creates `relative` (native separators) below `root`, with its missing
    // folders, for reading and writing. A regular file or a link left under
    // its name is removed first (a link is never followed); a folder in the
    // way or a link as a folder on the way fails.
    static ConfinedFile Create(const std::string& root, const std::string& relative);
    // Opens `relative` below `root` again, without following a link, and
    // fails unless it is still the file `expected` names.
    static ConfinedFile Reopen(const std::string& root, const std::string& relative,
                               const FileIdentity& expected);
    // Opens the regular file `relative` below `root` as it is, without
    // following a link; fails when there is none.
    static ConfinedFile OpenExisting(const std::string& root, const std::string& relative);

    FileIdentity Identity() const { return identity; }
    // The file's size now.
    std::uint64_t Size() const;
    // How many names the file has: more than one, and another name may be
    // a file outside the root that writes would change.
    std::uint64_t Links() const;
    // Cuts or extends the file to `size` bytes.
    void Resize(std::uint64_t size);
    // Writes all of `data` at `offset`.
    void WriteAt(std::uint64_t offset, std::span<const char> data);
    // Reads exactly `into.size()` bytes at `offset`; false when they are not there.
    bool ReadAt(std::uint64_t offset, std::span<char> into) const;
    // Closes the handle; a refusal throws.
    void Close();

private:
#if defined(_WIN32)
    using Native = void*;
#else
    using Native = int;
#endif
    ConfinedFile(Native handle, FileIdentity identity) : handle(handle), identity(identity) {}

    Native handle;
    FileIdentity identity;
};

} // namespace base

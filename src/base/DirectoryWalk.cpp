/*
 * Walks a directory tree depth first and removes trees without entering a link or junction, with
 * one implementation per platform. On Windows the walk uses Boost's recursive iterator plus an
 * attribute check for reparse points, and removal recurses through FindFirstFileW listings,
 * deleting children before their folder. On POSIX the walk opens each subdirectory relative to its
 * parent's descriptor with O_NOFOLLOW and recurses through readdir, so no full path is resolved;
 * removal is left to Boost's remove_all.
 */
#include "base/DirectoryWalk.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#ifdef _WIN32
#include "base/LongPath.hpp"

#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = boost::filesystem;

namespace base {

#ifdef _WIN32

namespace {

// Declared ahead because it and RemoveFolderItems call each other.
void RemoveTreeAt(const std::wstring& path, const fs::path& shown);

// The standard walk under MinGW takes a junction for a folder; the attributes
// tell them apart.
bool IsReparsePoint(const fs::path& path)
{
    const DWORD attributes = ::GetFileAttributesW(LongPath(path.string()).c_str());
    // A failed query counts as no reparse point, leaving the entry's Boost status to decide.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

boost::system::error_code LastError()
{
    return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

void RemoveFolderItems(const std::wstring& folder, const fs::path& shown)
{
    WIN32_FIND_DATAW item = {};
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &item);
    if (search == INVALID_HANDLE_VALUE) {
        // The error names the path given to RemoveTree, not the folder being listed.
        throw fs::filesystem_error("remove_all", shown, LastError());
    }
    // FindFirstFileW already fills the first item, hence the do-while; "." and ".." are skipped so
    // removal never climbs back up.
    do {
        const std::wstring name = item.cFileName;
        if (name != L"." && name != L"..") {
            RemoveTreeAt(folder + L"\\" + name, shown);
        }
    } while (::FindNextFileW(search, &item));
    ::FindClose(search);
}

void RemoveTreeAt(const std::wstring& path, const fs::path& shown)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A path whose attributes cannot be read is skipped without error, a missing one included.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // DeleteFileW refuses a read-only file, so the flag is cleared first; the result is not
    // checked, and a refusal shows up as the removal's error.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // A link or junction to a folder goes as itself: RemoveDirectoryW never
    // enters it.
    if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveFolderItems(path, shown);
    }
    // The directory flag, not the reparse flag, picks the call: a link to a folder needs
    // RemoveDirectoryW, a link to a file DeleteFileW.
    if (!(folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) {
        throw fs::filesystem_error("remove", shown, LastError());
    }
}

} // namespace

void RemoveTree(const fs::path& path)
{
    RemoveTreeAt(LongPath(path.string()), path);
}

void WalkTree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit, WalkQuery query)
{
    // Each entry is visited before ++it, so disable_recursion_pending set in this pass keeps the
    // iterator out of that entry.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        boost::system::error_code error;
        // A status failure is handed to the visitor in the entry rather than thrown, so one
        // unreadable entry does not stop the walk.
        const FileStatus status = query == WalkQuery::Status ? StatusOf(it->path(), error) : FileStatus{};
        // symlink_status does not follow links, and the reparse check excludes junctions the MinGW
        // iterator reports as folders, so this is true only for a real folder.
        const bool directory = fs::is_directory(it->symlink_status()) && !IsReparsePoint(it->path());
        const WalkEntry entry{path, name, static_cast<std::size_t>(it.depth()), directory, status, error};
        // Recursion is switched off for every non-directory too, which keeps the iterator from
        // descending through a junction it takes for a folder.
        if (!visit(entry) || !directory) {
            it.disable_recursion_pending();
        }
    }
}

#else

namespace {

// This walk takes each entry's type from the directory listing and queries its
// status relative to the open directory, so no full path is resolved. A walk of
// a large tree is mostly these queries; this makes one per entry, where the
// generic walk makes two or three.

struct DirectoryCloser
{
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

boost::system::error_code SystemError(int value)
{
    return {value, boost::system::system_category()};
}

Directory OpenBelow(int parent, const std::string& name, const std::string& path)
{
    // O_NOFOLLOW fails on a link, so a directory swapped for a link after it was listed is not
    // entered; O_DIRECTORY fails on anything but a directory.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("directory_iterator::construct", path, SystemError(errno));
    }
    Directory directory(::fdopendir(fd));
    if (!directory) {
        // errno is saved before close can change it; the descriptor is closed here because no DIR
        // owns it when fdopendir fails.
        const int error = errno;
        ::close(fd);
        throw fs::filesystem_error("directory_iterator::construct", path, SystemError(error));
    }
    return directory;
}

bool IsDirectoryItself(int directory, const dirent& item)
{
    // A link is listed as DT_LNK, not DT_DIR, so it never counts as a directory.
    if (item.d_type != DT_UNKNOWN) {
        return item.d_type == DT_DIR;
    }
    struct stat info = {};
    // Only DT_UNKNOWN costs a query; AT_SYMLINK_NOFOLLOW keeps a link from counting as a
    // directory, and a failed query counts as none.
    return ::fstatat(directory, item.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

void Walk(DIR* listing, const std::string& directoryPath, std::size_t depth,
          const std::function<bool(const WalkEntry&)>& visit, WalkQuery query)
{
    const int fd = ::dirfd(listing);
    // Avoids a doubled slash: both "/data/" and "/data" give "/data/x" for the entry "x".
    const std::string prefix =
        !directoryPath.empty() && directoryPath.back() == '/' ? directoryPath : directoryPath + '/';
    for (;;) {
        // readdir returns null both at the end and on error; errno is cleared first so the two can
        // be told apart.
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (item == nullptr) {
            if (errno != 0) {
                throw fs::filesystem_error("directory_iterator::operator++", directoryPath,
                                           SystemError(errno));
            }
            return;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = prefix + name;
        const bool directory = IsDirectoryItself(fd, *item);
        boost::system::error_code error;
        const FileStatus status =
            query == WalkQuery::Status ? StatusAt(fd, item->d_name, error) : FileStatus{};
        if (!visit(WalkEntry{path, name, depth, directory, status, error}) || !directory) {
            continue;
        }
        // The child listing closes when this iteration ends, after its subtree is walked, so open
        // descriptors grow with depth, not with the number of directories.
        const Directory child = OpenBelow(fd, name, path);
        Walk(child.get(), path, depth + 1, visit, query);
    }
}

} // namespace

void RemoveTree(const fs::path& path)
{
    // The walk of remove_all takes a link for what it is and never enters it.
    fs::remove_all(path);
}

void WalkTree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit, WalkQuery query)
{
    const std::string rootPath = root.string();
    // The root itself is opened by path and a link there is followed, unlike every directory below
    // it.
    const Directory listing(::opendir(rootPath.c_str()));
    if (!listing) {
        throw fs::filesystem_error("directory_iterator::construct", root, SystemError(errno));
    }
    Walk(listing.get(), rootPath, 0, visit, query);
}

#endif

} // namespace base

/*
 * Opens and creates files only below a root folder. Each folder in the relative path is checked on
 * the way down, and none is entered through a link or junction. An empty, "." or ".." part is
 * refused. A ConfinedFile holds the native handle together with the file's identity (volume or
 * device plus file index or inode), which lets Reopen tell whether the name now leads to a
 * different file. Positioned reads and writes loop until the whole span is done. On POSIX, a
 * ConfinedFolderCache on the current thread keeps the last folder descriptor opened, so
 * consecutive files in one folder skip the walk; caches nest, and each one restores the cache
 * outside it when it ends.
 */
#include "base/ConfinedFile.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include "base/LongPath.hpp"

#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace base {

namespace {

// Whether the folders on the way are made when missing.
enum class Folders
{
    Create,
    MustExist,
};

// Runs of separators collapse, and a leading separator is skipped. The last part is always pushed,
// even when empty: "a//b/c" gives {"a","b","c"}, "a/" gives {"a",""}, and "" gives {""}. Because
// of that the result is never empty, and an empty last part is then refused by Climbs.
std::vector<std::string> PartsOf(const std::string& relative)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : relative) {
#if defined(_WIN32)
        const bool separator = c == '\\' || c == '/';
#else
        const bool separator = c == '/';
#endif
        if (!separator) {
            part += c;
        } else if (!part.empty()) {
            parts.push_back(std::move(part));
            part.clear();
        }
    }
    parts.push_back(std::move(part));
    return parts;
}

// A name that would leave the folder it is in, or none at all.
bool Climbs(const std::string& part)
{
    // An empty part comes from an empty path or a trailing separator.
    return part.empty() || part == "." || part == "..";
}

[[noreturn]] void Throw(std::error_code error, const std::string& detail)
{
    throw ConfinedFileError(error, detail);
}

} // namespace

#if defined(_WIN32)

namespace {

std::error_code LastError()
{
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The folders below the root, each checked for a reparse point (a link or a
// junction) before the next one is looked at; returns the file's long path.
std::wstring WalkFolders(const std::string& root, const std::string& relative, Folders folders)
{
    // The path is built as a long path from the root; `shown` is the same path in narrow form,
    // used only for messages.
    const auto parts = PartsOf(relative);
    std::wstring path = LongPath(root);
    std::string shown = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Every part is checked, including the file's own name.
        if (Climbs(parts[i])) {
            Throw({ERROR_INVALID_NAME, std::system_category()}, "not below the root: " + relative);
        }
        path += L'\\';
        path += Widen(parts[i]);
        shown += '\\' + parts[i];
        // The last part is the file itself; the caller opens it, so it is not inspected here.
        if (i + 1 == parts.size()) {
            break;
        }
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        // A folder is made only in Create mode and only when it is missing. ERROR_ALREADY_EXISTS
        // is accepted in case someone else made it in between. The attributes are read again, so
        // the link and folder checks below apply to whatever is there now.
        if (attributes == INVALID_FILE_ATTRIBUTES && folders == Folders::Create &&
            (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
            if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                Throw(LastError(), "create folder " + shown);
            }
            attributes = ::GetFileAttributesW(path.c_str());
        }
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            Throw(LastError(), shown);
        }
        // This check comes before the next part is appended, so the walk never goes through a link
        // or junction.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Throw({ERROR_CANT_RESOLVE_FILENAME, std::system_category()}, shown + " is a link, not followed");
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            Throw({ERROR_DIRECTORY, std::system_category()}, shown);
        }
    }
    return path;
}

// A link or junction under the file's name goes as itself, never entered.
void RemoveLeftover(const std::wstring& path)
{
    // Nothing to do when the name is missing. A real folder is left alone, so CREATE_NEW then
    // fails on it. Removal results are ignored; CREATE_NEW reports if the name is still taken.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (link && folder) {
        ::RemoveDirectoryW(path.c_str());
    } else if (!folder) {
        ::DeleteFileW(path.c_str());
    }
}

FileIdentity IdentityOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    // The handle is not owned by a ConfinedFile yet, so it is closed here before the throw.
    if (!::GetFileInformationByHandle(handle, &info)) {
        const auto error = LastError();
        ::CloseHandle(handle);
        Throw(error, "");
    }
    // Because the handle was opened with FILE_FLAG_OPEN_REPARSE_POINT, a link is opened as itself
    // and is refused here.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(handle);
        Throw({ERROR_CANT_RESOLVE_FILENAME, std::system_category()}, "not a plain file");
    }
    // The identity is the volume serial plus the 64-bit file index, built from its high and low
    // halves.
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Others may read the file while it is held, never write, rename or delete it.
HANDLE OpenHandle(const std::wstring& path, DWORD disposition)
{
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Splits the offset into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Each call is capped at 1 GiB, so the requested size always fits in a DWORD.
constexpr DWORD LargestCall = 1u << 30;

} // namespace

ConfinedFile ConfinedFile::Create(const std::string& root, const std::string& relative)
{
    const std::wstring path = WalkFolders(root, relative, Folders::Create);
    RemoveLeftover(path);
    // CREATE_NEW fails if anything is still under the name after the removal.
    const HANDLE handle = OpenHandle(path, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE) {
        Throw(LastError(), "");
    }
    return {handle, IdentityOf(handle)};
}

ConfinedFile ConfinedFile::OpenExisting(const std::string& root, const std::string& relative)
{
    const std::wstring path = WalkFolders(root, relative, Folders::MustExist);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A link is refused before opening. IdentityOf checks the opened handle once more.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        Throw({ERROR_CANT_RESOLVE_FILENAME, std::system_category()}, "a link in place of the file");
    }
    const HANDLE handle = OpenHandle(path, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        Throw(LastError(), "");
    }
    return {handle, IdentityOf(handle)};
}

ConfinedFile ConfinedFile::Reopen(const std::string& root, const std::string& relative,
                                  const FileIdentity& expected)
{
    ConfinedFile file = OpenExisting(root, relative);
    // A different identity means the name now leads to another file than the one recorded earlier.
    if (file.identity != expected) {
        Throw({ERROR_FILE_INVALID, std::system_category()}, "replaced by another file");
    }
    return file;
}

ConfinedFile::~ConfinedFile()
{
    if (handle != nullptr) {
        ::CloseHandle(handle);
    }
}

std::uint64_t ConfinedFile::Size() const
{
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(handle, &size)) {
        Throw(LastError(), "");
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t ConfinedFile::Links() const
{
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!::GetFileInformationByHandle(handle, &information)) {
        Throw(LastError(), "");
    }
    // More than 1 means other names share the same contents.
    return information.nNumberOfLinks;
}

void ConfinedFile::Resize(std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
        Throw(LastError(), "");
    }
}

void ConfinedFile::WriteAt(std::uint64_t offset, std::span<const char> data)
{
    while (!data.empty()) {
        OVERLAPPED at = At(offset);
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), LargestCall));
        // A write of zero bytes counts as a failure, so the loop cannot spin forever.
        if (!::WriteFile(handle, data.data(), want, &written, &at) || written == 0) {
            Throw(LastError(), "");
        }
        data = data.subspan(written);
        offset += written;
    }
}

bool ConfinedFile::ReadAt(std::uint64_t offset, std::span<char> into) const
{
    while (!into.empty()) {
        OVERLAPPED at = At(offset);
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), LargestCall));
        // Returns false on an error or at the end of the file. Bytes read before that are already
        // in `into`.
        if (!::ReadFile(handle, into.data(), want, &read, &at) || read == 0) {
            return false;
        }
        into = into.subspan(read);
        offset += read;
    }
    return true;
}

void ConfinedFile::Close()
{
    // The handle is cleared before closing, so the destructor never closes it a second time, even
    // if CloseHandle fails.
    const HANDLE closing = std::exchange(handle, nullptr);
    if (closing != nullptr && !::CloseHandle(closing)) {
        Throw(LastError(), "");
    }
}

#else

namespace {

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

// An open descriptor, closed at the end unless it is only borrowed.
class Descriptor
{
public:
    enum class Owner
    {
        // A Borrowed descriptor belongs to the folder cache and is never closed here.
        This,
        Borrowed,
    };
    explicit Descriptor(int fd, Owner owner = Owner::This) : fd(fd), owner(owner) {}
    // The moved-from object holds -1, so its destructor closes nothing.
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)), owner(other.owner) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }
    int Get() const { return fd; }
    int Release() { return std::exchange(fd, -1); }
    // The new descriptor is always owned, even if the old one was borrowed.
    void Reset(int other)
    {
        Close();
        fd = other;
        owner = Owner::This;
    }

private:
    void Close()
    {
        if (fd >= 0 && owner == Owner::This) {
            ::close(fd);
        }
    }

    int fd;
    Owner owner;
};

// Opens the folder `part` of the open folder `at` without following a link;
// a link there fails, named as such.
int OpenFolder(int at, const std::string& part, const std::string& shown, Folders folders)
{
    // With O_NOFOLLOW and O_DIRECTORY, a link under the name fails to open instead of being
    // followed.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at, part.c_str(), flags);
    if (fd < 0 && errno == ENOENT && folders == Folders::Create) {
        // EEXIST is accepted in case someone else made the folder in between; the 0777 mode is
        // narrowed by the umask.
        if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
            Throw(LastError(), "create folder " + shown);
        }
        fd = ::openat(at, part.c_str(), flags);
    }
    if (fd >= 0) {
        return fd;
    }
    // The error is saved before fstatat, which can change errno.
    const auto error = LastError();
    struct stat info = {};
    // The failure is reported as ELOOP only when the name really is a link; any other failure
    // keeps the original error.
    if (::fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        Throw({ELOOP, std::generic_category()}, shown + " is a link, not followed");
    }
    Throw(error, shown);
}

// Opens the folder that holds the file, each part below the root without
// following a link; `name` is set to the file's own name.
Descriptor WalkFromRoot(const std::string& root, const std::string& relative, Folders folders,
                        std::string& name)
{
    const auto parts = PartsOf(relative);
    // The root itself is opened normally; only the parts below it are confined.
    Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) {
        Throw(LastError(), root);
    }
    std::string shown = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (Climbs(parts[i])) {
            Throw({EINVAL, std::generic_category()}, "not below the root: " + relative);
        }
        shown += '/' + parts[i];
        if (i + 1 < parts.size()) {
            // Reset closes the parent folder only after the child has been opened relative to it.
            folder.Reset(OpenFolder(folder.Get(), parts[i], shown, folders));
        }
    }
    // PartsOf always returns at least one part, so back() is safe to call.
    name = parts.back();
    return folder;
}

// The key of the folder that holds `relative` below `root`: both texts as given.
std::string FolderKey(const std::string& root, const std::string& relative)
{
    // Root "/r" with "a/b/f" gives "/r\0a/b", and with "f" gives "/r\0". The NUL keeps root "/r/a"
    // with "f" apart from root "/r" with "a/f".
    const auto last = relative.find_last_of('/');
    return root + '\0' + (last == std::string::npos ? std::string() : relative.substr(0, last));
}

// As WalkFromRoot, from the folder a cache on this thread kept when it is the one.
Descriptor WalkFolders(const std::string& root, const std::string& relative, Folders folders,
                       std::string& name)
{
    ConfinedFolderCache* cache = ConfinedFolderCache::Current();
    if (cache == nullptr) {
        return WalkFromRoot(root, relative, folders, name);
    }
    std::string key = FolderKey(root, relative);
    // On a hit, only the file name is checked: its folder part matches one that already passed a
    // full walk.
    if (const int kept = cache->Find(key); kept >= 0) {
        const auto last = relative.find_last_of('/');
        name = last == std::string::npos ? relative : relative.substr(last + 1);
        // A climbing name falls through to the full walk, which throws.
        if (!Climbs(name)) {
            return Descriptor(kept, Descriptor::Owner::Borrowed);
        }
    }
    Descriptor folder = WalkFromRoot(root, relative, folders, name);
    const int fd = folder.Release();
    // The cache takes ownership and closes whatever folder it held before; the caller gets the
    // descriptor only as borrowed.
    cache->Keep(std::move(key), fd);
    return Descriptor(fd, Descriptor::Owner::Borrowed);
}

FileIdentity IdentityOf(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        Throw(LastError(), "");
    }
    if (!S_ISREG(info.st_mode)) {
        Throw({EINVAL, std::generic_category()}, "not a plain file");
    }
    // The identity is the device plus the inode, and only regular files get one.
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace

ConfinedFile ConfinedFile::Create(const std::string& root, const std::string& relative)
{
    std::string name;
    const Descriptor folder = WalkFolders(root, relative, Folders::Create, name);
    // O_EXCL with O_NOFOLLOW fails on anything already under the name, a dangling link included.
    // The file is made with mode 0600.
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Descriptor file(::openat(folder.Get(), name.c_str(), flags, 0600));
    struct stat info = {};
    // Whatever but a folder is left under the name goes as itself: a file, a
    // link, a FIFO or a device node planted there.
    if (file.Get() < 0 && errno == EEXIST &&
        ::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
        ::unlinkat(folder.Get(), name.c_str(), 0);
        // The create is retried once; if something takes the name again, the EEXIST is thrown
        // below.
        file.Reset(::openat(folder.Get(), name.c_str(), flags, 0600));
    }
    if (file.Get() < 0) {
        auto error = LastError();
        // A folder under the name is reported as EISDIR instead of EEXIST.
        if (error.value() == EEXIST &&
            ::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            error = {EISDIR, std::generic_category()};
        }
        Throw(error, "");
    }
    const auto identity = IdentityOf(file.Get());
    // Release stops the Descriptor from closing the descriptor that the ConfinedFile now owns.
    return {file.Release(), identity};
}

ConfinedFile ConfinedFile::OpenExisting(const std::string& root, const std::string& relative)
{
    std::string name;
    const Descriptor folder = WalkFolders(root, relative, Folders::MustExist, name);
    // O_NONBLOCK keeps the open from blocking on a FIFO planted under the name, and O_NOFOLLOW
    // makes a link fail with ELOOP.
    Descriptor file(::openat(folder.Get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        if (errno == ELOOP) {
            Throw(LastError(), "a link in place of the file");
        }
        Throw(LastError(), "");
    }
    struct stat info = {};
    // Anything opened that is not a regular file, such as a FIFO or a device node, is refused
    // here.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Throw({EINVAL, std::generic_category()}, "not a regular file");
    }
    const FileIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                                static_cast<std::uint64_t>(info.st_ino)};
    return {file.Release(), identity};
}

ConfinedFile ConfinedFile::Reopen(const std::string& root, const std::string& relative,
                                  const FileIdentity& expected)
{
    ConfinedFile file = OpenExisting(root, relative);
    if (file.identity != expected) {
        // The error is ESTALE, the POSIX counterpart of the Windows ERROR_FILE_INVALID.
        Throw({ESTALE, std::generic_category()}, "replaced by another file");
    }
    return file;
}

ConfinedFile::~ConfinedFile()
{
    if (handle >= 0) {
        ::close(handle);
    }
}

std::uint64_t ConfinedFile::Size() const
{
    struct stat info = {};
    if (::fstat(handle, &info) != 0) {
        Throw(LastError(), "");
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t ConfinedFile::Links() const
{
    struct stat info = {};
    if (::fstat(handle, &info) != 0) {
        Throw(LastError(), "");
    }
    return static_cast<std::uint64_t>(info.st_nlink);
}

void ConfinedFile::Resize(std::uint64_t size)
{
    // Cuts the file, or extends it with zero bytes.
    if (::ftruncate(handle, static_cast<off_t>(size)) != 0) {
        Throw(LastError(), "");
    }
}

void ConfinedFile::WriteAt(std::uint64_t offset, std::span<const char> data)
{
    while (!data.empty()) {
        const ssize_t written = ::pwrite(handle, data.data(), data.size(), static_cast<off_t>(offset));
        // A call interrupted by a signal is simply retried. A write of zero bytes is reported as
        // EIO, so the loop cannot spin forever.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            Throw(written < 0 ? LastError() : std::error_code(EIO, std::generic_category()), "");
        }
        data = data.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
}

bool ConfinedFile::ReadAt(std::uint64_t offset, std::span<char> into) const
{
    while (!into.empty()) {
        const ssize_t read = ::pread(handle, into.data(), into.size(), static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        // A read of zero bytes means the end of the file came before `into` was filled.
        if (read <= 0) {
            return false;
        }
        into = into.subspan(static_cast<std::size_t>(read));
        offset += static_cast<std::uint64_t>(read);
    }
    return true;
}

void ConfinedFile::Close()
{
    const int closing = std::exchange(handle, -1);
    if (closing >= 0 && ::close(closing) != 0) {
        Throw(LastError(), "");
    }
}

#endif

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept
    : handle(std::exchange(other.handle, Native{})), identity(other.identity)
{
#if !defined(_WIN32)
    // Native{} is 0 here, which is a valid descriptor, so the moved-from object is set to -1 and
    // its destructor closes nothing.
    other.handle = -1;
#endif
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept
{
    if (this != &other) {
        // The old handle moves into `gone` and is closed when this block ends.
        ConfinedFile gone(std::move(*this));
        handle = std::exchange(other.handle, Native{});
#if !defined(_WIN32)
        other.handle = -1;
#endif
        identity = other.identity;
    }
    return *this;
}

namespace {

// The innermost live cache of this thread, or null when there is none.
thread_local ConfinedFolderCache* currentFolderCache = nullptr;

} // namespace

// The new cache becomes current and remembers the one it covers.
ConfinedFolderCache::ConfinedFolderCache() : outer(std::exchange(currentFolderCache, this)) {}

ConfinedFolderCache::~ConfinedFolderCache()
{
    // Keeping -1 closes the held folder on POSIX and empties the cache before the outer cache is
    // restored.
    Keep(std::string(), -1);
    currentFolderCache = outer;
}

ConfinedFolderCache* ConfinedFolderCache::Current()
{
    return currentFolderCache;
}

int ConfinedFolderCache::Find(const std::string& wanted) const
{
    // Returns -1 when nothing is held or the key differs.
    return folder >= 0 && wanted == key ? folder : -1;
}

void ConfinedFolderCache::Keep(std::string newKey, int newFolder)
{
#if !defined(_WIN32)
    // The cache owns the folder it held before, and on POSIX closes it here.
    if (folder >= 0) {
        ::close(folder);
    }
#endif
    key = std::move(newKey);
    folder = newFolder;
}

} // namespace base

#include "update/CacheRefresh.hpp"

#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "base/ParallelFor.hpp"
#include "update/FileName.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <optional>
#include <string_view>

namespace filelist {

namespace {

constexpr char NameSeparator = '\\';

#ifndef _WIN32
// Status queries relative to the open folder of the entry before, as a stat
// walk makes them: the entries of a folder follow one another in a list, so
// each folder's path is resolved once instead of once for every file in it.
class FolderStatus
{
public:
    explicit FolderStatus(const boost::filesystem::path& root) : root(root) {}
    FolderStatus(const FolderStatus&) = delete;
    FolderStatus& operator=(const FolderStatus&) = delete;
    ~FolderStatus() { Close(); }

    base::FileStatus Of(std::string_view name, boost::system::error_code& error)
    {
        const std::size_t slash = name.rfind(NameSeparator);
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
        if (!open || folder != openFolder) {
            Close();
            openFolder.assign(folder);
            open = true;
            const auto path = folder.empty() ? root : PathOfName(root, folder);
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            openError = fd < 0 ? errno : 0;
        }
        if (fd < 0) {
            error.assign(openError, boost::system::system_category());
            return {};
        }
        const std::string file(slash == std::string_view::npos ? name : name.substr(slash + 1));
        return base::StatusAt(fd, file.c_str(), error);
    }

private:
    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        open = false;
    }

    boost::filesystem::path root;
    std::string openFolder;
    bool open = false;
    int fd = -1;
    int openError = 0;
};
#else
class FolderStatus
{
public:
    explicit FolderStatus(const boost::filesystem::path& root) : root(root) {}

    base::FileStatus Of(std::string_view name, boost::system::error_code& error)
    {
        return base::StatusOf(PathOfName(root, name), error);
    }

private:
    boost::filesystem::path root;
};
#endif

// The status of every record's file; none for a file that is gone. A name
// that leads out of the root, or that is no longer a plain file (a directory,
// a pipe, a device), stands for a file that is gone. The queries are nearly
// all a start with nothing to do costs, so runs of records share both cores;
// each run keeps the records' order, so a folder is still opened once per run.
std::vector<std::optional<base::FileStatus>> StatusOfRecords(const boost::filesystem::path& root,
                                                             const std::vector<FileEntry>& entries)
{
    constexpr std::size_t RunLength = 512;
    std::vector<std::optional<base::FileStatus>> found(entries.size());
    const std::size_t runs = (entries.size() + RunLength - 1) / RunLength;
    base::ParallelFor(runs, [&](std::size_t run) {
        FolderStatus folders(root);
        const std::size_t end = std::min(entries.size(), (run + 1) * RunLength);
        for (std::size_t i = run * RunLength; i < end; ++i) {
            const std::string& name = entries[i].name;
            boost::system::error_code error;
            const base::FileStatus status = IsSafeName(name) ? folders.Of(name, error) : base::FileStatus{};
            if (!error && status.regular) {
                found[i] = status;
            }
        }
    });
    return found;
}

} // namespace

bool Refresh(const boost::filesystem::path& root, std::vector<FileEntry>& entries, const RecordTrust& trust)
{
    const auto found = StatusOfRecords(root, entries);
    // The records of files that are gone are dropped in place, the others keep their order.
    std::size_t kept = 0;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!found[i]) {
            continue;
        }
        FileEntry& entry = entries[i];
        const base::FileStatus& status = *found[i];
        // A file swapped for another keeps its record only as long as it
        // matches in both: a write time can be set back, a size cannot hide.
        if (status.writeTime != entry.writeTime || status.size != entry.size || trust.IsRacy(entry)) {
            entry.writeTime = status.writeTime;
            entry.size = status.size;
            changed.push_back(kept);
        }
        if (kept != i) {
            entries[kept] = std::move(entry);
        }
        ++kept;
    }
    entries.resize(kept);
    std::vector<base::HashJob> jobs;
    jobs.reserve(changed.size());
    for (const std::size_t i : changed) {
        jobs.push_back(
            base::HashJob{PathOfName(root, entries[i].name).string(), &entries[i].digest, nullptr});
    }
    base::HashInParallel(jobs);
    return !changed.empty();
}

} // namespace filelist

#include "update/CacheRefresh.hpp"

#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "update/FileName.hpp"

namespace filelist {

bool Refresh(const boost::filesystem::path& root, std::vector<FileEntry>& entries)
{
    std::vector<FileEntry> kept;
    kept.reserve(entries.size());
    std::vector<std::size_t> changed;
    for (FileEntry& entry : entries) {
        // A name that leads out of the root, or that is no longer a plain
        // file (a directory, a pipe, a device), stands for a file that is gone.
        boost::system::error_code error;
        const base::FileStatus status =
            IsSafeName(entry.name) ? base::StatusOf(PathOfName(root, entry.name), error) : base::FileStatus{};
        if (error || !status.regular) {
            continue;
        }
        // A file swapped for another keeps its record only as long as it
        // matches in both: a write time can be set back, a size cannot hide.
        if (status.writeTime != entry.writeTime || status.size != entry.size) {
            entry.writeTime = status.writeTime;
            entry.size = status.size;
            changed.push_back(kept.size());
        }
        kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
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

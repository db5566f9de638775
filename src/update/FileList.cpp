/*
 * Builds a FileList's records from a walk of the root and passes the list operations of namespace
 * filelist through to them. ListDisk, the first step of both Rebuilds, empties the list, reads the
 * manifest and returns full paths that line up with the new records by index. The Rebuilds then
 * hash all or some of those paths into the digests. The wrappers set `modified` when their
 * operation reports a change and never clear it.
 */
#include "update/FileList.hpp"

#include "base/DirectoryWalk.hpp"
#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "base/Log.hpp"
#include "update/CacheFormat.hpp"
#include "update/ListOperations.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cerrno>

namespace fs = boost::filesystem;

FileList::FileList(const std::string& rootText) : root(rootText)
{
    boost::system::error_code error;
    // Any failed status query, not only a missing root, is reported as ENOTDIR.
    if (!fs::is_directory(root, error)) {
        throw fs::filesystem_error(rootText, root,
                                   boost::system::error_code(ENOTDIR, boost::system::system_category()));
    }
}

std::vector<std::string> FileList::ListDisk(unsigned capacityHint)
{
    modified = true;
    entries.clear();
    if (capacityHint > entries.capacity()) {
        entries.reserve(capacityHint);
    }
    // Read before the walk: each entry's required flag below depends on the optional names it
    // fills.
    ReadManifest();

    std::vector<std::string> paths;
    // The name prefix ("dir\sub\") of every depth the walk is at.
    std::vector<std::string> prefixes{std::string()};
    base::WalkTree(root, [&](const base::WalkEntry& found) {
        if (found.name.find('\\') != std::string::npos) {
            // A list name could not tell this backslash from a level separator.
            base::LogWarn("Skipped %s: a backslash in a file name", found.path.c_str());
            return false;
        }
        const auto& error = found.statusError;
        // A file that vanished during the walk is skipped; any other status error stops the
        // listing.
        if (error && !base::IsNotFound(error)) {
            throw fs::filesystem_error("status", found.path, error);
        }
        const std::size_t depth = found.depth;
        // Relies on each folder's entries following it: folder data at depth 0 leaves the prefixes
        // "" and "data\", so big.bin at depth 1 is named "data\big.bin"; the resize drops the
        // prefixes of folders already left.
        prefixes.resize(depth + 1);
        if (!error && found.directory) {
            prefixes.push_back(prefixes[depth] + found.name + '\\');
        }
        if (error || !found.status.regular || (depth == 0 && IsUpdaterFile(found.name))) {
            return true;
        }
        FileEntry& entry = entries.emplace_back();
        entry.name = prefixes[depth] + found.name;
        entry.size = found.status.size;
        // numeric_cast throws at the 65537th file, whose index would not fit 16 bits.
        entry.index = boost::numeric_cast<std::uint16_t>(entries.size() - 1);
        entry.required = !optional.contains(entry.name);
        entry.writeTime = found.status.writeTime;
        paths.push_back(found.path);
        return true;
    });
    return paths;
}

void FileList::Rebuild(bool loadContents, unsigned capacityHint)
{
    const std::vector<std::string> paths = ListDisk(capacityHint);
    std::vector<base::HashJob> jobs(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FileEntry& entry = entries[i];
        if (loadContents) {
            // numeric_cast throws for a file of 4 GiB or more, when contents are loaded.
            entry.content.reserve(boost::numeric_cast<std::uint32_t>(entry.size));
        }
        jobs[i] = base::HashJob{paths[i], &entry.digest, loadContents ? &entry.content : nullptr};
    }
    base::HashInParallel(jobs);
}

std::size_t FileList::Rebuild(const FileList& known)
{
    // The tree seldom changes much: room for the known files saves the
    // copies of a growing list.
    const std::vector<std::string> paths = ListDisk(static_cast<unsigned>(known.entries.size()));
    std::vector<base::HashJob> jobs;
    // The positions ReuseDigests returns are hashed; paths lines up with entries because ListDisk
    // filled both together.
    for (const std::size_t i : filelist::ReuseDigests(entries, known.entries, known.trust)) {
        jobs.push_back(base::HashJob{paths[i], &entries[i].digest, nullptr});
    }
    base::HashInParallel(jobs);
    return jobs.size();
}

void FileList::Compare(const FileList& local)
{
    if (filelist::Compare(entries, local.entries)) {
        modified = true;
    }
}

void FileList::RecordInstalled(const FileList& remote,
                               const std::function<std::int64_t(const FileEntry&)>& writeTimeOf)
{
    if (filelist::RecordInstalled(entries, remote.entries, writeTimeOf)) {
        modified = true;
    }
}

void FileList::Apply(const FileList& remote)
{
    if (filelist::Apply(entries, remote.entries)) {
        modified = true;
    }
}

void FileList::Assign(std::vector<FileEntry> records)
{
    entries = std::move(records);
    modified = true;
}

std::vector<FileEntry> FileList::TakeEntries()
{
    std::vector<FileEntry> taken = std::move(entries);
    // A moved-from vector is only valid, not surely empty, so it is cleared.
    entries.clear();
    if (!taken.empty()) {
        modified = true;
    }
    return taken;
}

#include "update/FileList.hpp"

#include "base/DirectoryWalk.hpp"
#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "base/Log.hpp"
#include "update/CacheFormat.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace fs = boost::filesystem;

FileList::FileList(const std::string& rootText) : root(rootText)
{
    boost::system::error_code error;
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
        if (error && !base::IsNotFound(error)) {
            throw fs::filesystem_error("status", found.path, error);
        }
        const std::size_t depth = found.depth;
        prefixes.resize(depth + 1);
        if (!error && found.directory) {
            prefixes.push_back(prefixes[depth] + found.name + '\\');
        }
        if (error || !found.status.regular || (depth == 0 && found.name == CacheFileName)) {
            return true;
        }
        FileEntry& entry = entries.emplace_back();
        entry.name = prefixes[depth] + found.name;
        entry.size = found.status.size;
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
            entry.content.reserve(boost::numeric_cast<std::uint32_t>(entry.size));
        }
        jobs[i] = base::HashJob{paths[i], &entry.digest, loadContents ? &entry.content : nullptr};
    }
    base::HashInParallel(jobs);
}

void FileList::Rebuild(const FileList& known)
{
    std::unordered_map<std::string_view, const FileEntry*> byName;
    for (const FileEntry& entry : known.entries) {
        byName.emplace(entry.name, &entry);
    }
    const std::vector<std::string> paths = ListDisk(0);
    std::vector<base::HashJob> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FileEntry& entry = entries[i];
        const auto found = byName.find(entry.name);
        if (found != byName.end() && found->second->size == entry.size &&
            found->second->writeTime == entry.writeTime && found->second->digest.size() == 32) {
            entry.digest = found->second->digest;
        } else {
            jobs.push_back(base::HashJob{paths[i], &entry.digest, nullptr});
        }
    }
    base::HashInParallel(jobs);
}

void FileList::Compare(const FileList& local)
{
    // Only the first local entry of a name counts.
    std::unordered_map<std::string_view, const FileEntry*> byName;
    for (const FileEntry& entry : local.entries) {
        byName.emplace(entry.name, &entry);
    }
    const auto needsNoWork = [&](const FileEntry& remote) {
        const auto found = byName.find(remote.name);
        if (found == byName.end()) {
            return !remote.required;
        }
        return found->second->digest == remote.digest;
    };
    const auto removed = std::remove_if(entries.begin(), entries.end(), needsNoWork);
    if (removed != entries.end()) {
        entries.erase(removed, entries.end());
        modified = true;
    }
}

void FileList::RecordInstalled(const FileList& remote,
                               const std::function<std::int64_t(const FileEntry&)>& writeTimeOf)
{
    // By name, once: a search per installed file would grow with the square of the list.
    std::unordered_map<std::string_view, FileEntry*> firstOfName;
    firstOfName.reserve(entries.size());
    for (FileEntry& entry : entries) {
        firstOfName.emplace(entry.name, &entry);
    }
    for (const FileEntry& installed : remote.entries) {
        const auto found = firstOfName.find(installed.name);
        if (!installed.required || found == firstOfName.end()) {
            continue;
        }
        FileEntry& entry = *found->second;
        entry.size = installed.size;
        entry.digest = installed.digest;
        entry.writeTime = writeTimeOf(installed);
        modified = true;
    }
}

void FileList::Apply(const FileList& remote)
{
    std::unordered_set<std::string> names;
    for (const FileEntry& entry : entries) {
        names.insert(entry.name);
    }
    for (const FileEntry& entry : remote.entries) {
        if (!names.insert(entry.name).second) {
            continue;
        }
        FileEntry& added = entries.emplace_back();
        added.index = entry.index;
        added.name = entry.name;
        added.size = entry.size;
        added.required = entry.required;
        modified = true;
    }
}

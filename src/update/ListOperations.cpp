/*
 * Compares and merges file lists by entry name, using hash lookups rather than a scan per entry.
 * Lookups that build a map by name keep the first entry of each name and ignore later duplicates.
 * Compare trims the server's list to the entries that need work, Apply appends the names the local
 * list lacks, RecordInstalled copies installed details onto local entries, and ReuseDigests
 * carries cached digests over so that only the remaining files are hashed.
 */
#include "update/ListOperations.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace filelist {

namespace {

// By name, once: a search per entry would grow with the square of the list.
// Only the first entry of a name counts.
std::unordered_map<std::string_view, const FileEntry*> FirstOfName(const std::vector<FileEntry>& entries)
{
    std::unordered_map<std::string_view, const FileEntry*> byName;
    byName.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        // emplace leaves an existing key alone, so a later entry with the same name never replaces
        // the first.
        byName.emplace(entry.name, &entry);
    }
    return byName;
}

} // namespace

bool Compare(std::vector<FileEntry>& remote, const std::vector<FileEntry>& local)
{
    const auto byName = FirstOfName(local);
    const auto needsNoWork = [&](const FileEntry& entry) {
        const auto found = byName.find(entry.name);
        if (found == byName.end()) {
            // A file missing locally needs work only when it is required; a missing optional file
            // is left out.
            return !entry.required;
        }
        return found->second->digest == entry.digest;
    };
    // remove_if keeps the order of the entries that stay; e.g. remote {a, b} with local a of the
    // same digest leaves {b} and returns true.
    const auto removed = std::remove_if(remote.begin(), remote.end(), needsNoWork);
    if (removed == remote.end()) {
        return false;
    }
    remote.erase(removed, remote.end());
    return true;
}

bool Apply(std::vector<FileEntry>& local, const std::vector<FileEntry>& remote)
{
    // Owned copies rather than views, because emplace_back below may reallocate `local` and leave
    // views into it dangling.
    std::unordered_set<std::string> names;
    for (const FileEntry& entry : local) {
        names.insert(entry.name);
    }
    bool added = false;
    for (const FileEntry& entry : remote) {
        // The insert also fails for a second remote entry of a name already added, so only the
        // first of each name is appended.
        if (!names.insert(entry.name).second) {
            continue;
        }
        FileEntry& appended = local.emplace_back();
        appended.index = entry.index;
        appended.name = entry.name;
        appended.size = entry.size;
        appended.required = entry.required;
        added = true;
    }
    return added;
}

bool RecordInstalled(std::vector<FileEntry>& local, const std::vector<FileEntry>& remote,
                     const std::function<std::int64_t(const FileEntry&)>& writeTimeOf)
{
    std::unordered_map<std::string_view, FileEntry*> firstOfName;
    firstOfName.reserve(local.size());
    for (FileEntry& entry : local) {
        firstOfName.emplace(entry.name, &entry);
    }
    bool recorded = false;
    for (const FileEntry& installed : remote) {
        const auto found = firstOfName.find(installed.name);
        // Optional entries are skipped even when present locally.
        if (!installed.required || found == firstOfName.end()) {
            continue;
        }
        FileEntry& entry = *found->second;
        entry.size = installed.size;
        entry.digest = installed.digest;
        entry.writeTime = writeTimeOf(installed);
        recorded = true;
    }
    return recorded;
}

std::vector<std::size_t> ReuseDigests(std::vector<FileEntry>& entries, const std::vector<FileEntry>& known,
                                      const RecordTrust& trust)
{
    const auto byName = FirstOfName(known);
    std::vector<std::size_t> toHash;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FileEntry& entry = entries[i];
        const auto found = byName.find(entry.name);
        // The digest is reused only when the digest is 32 bytes and both size and write time
        // match; any other entry is queued for hashing by its position.
        if (found != byName.end() && found->second->size == entry.size &&
            found->second->writeTime == entry.writeTime && found->second->digest.size() == 32 &&
            !trust.IsRacy(*found->second)) {
            entry.digest = found->second->digest;
        } else {
            toHash.push_back(i);
        }
    }
    return toHash;
}

} // namespace filelist

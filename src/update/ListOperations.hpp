#pragma once

#include "update/FileEntry.hpp"
#include "update/RecordTrust.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The comparisons and merges of file lists, on records alone: no disk, no root.
namespace filelist {

// On the server's records: removes those that need no work against the local
// ones (the first local entry of the same name has the same digest, or there is
// none and the file is not required). Keeps the order; true when any went.
bool Compare(std::vector<FileEntry>& remote, const std::vector<FileEntry>& local);

// On the local records after installation: appends, without write time or
// digest, each name of `remote` that they lack. True when any was added.
bool Apply(std::vector<FileEntry>& local, const std::vector<FileEntry>& remote);

// On the local records after installing the required entries of `remote` in
// place: the first local entry of each such name takes the installed digest and
// size and the write time `writeTimeOf` gives. True when any entry took them.
bool RecordInstalled(std::vector<FileEntry>& local, const std::vector<FileEntry>& remote,
                     const std::function<std::int64_t(const FileEntry&)>& writeTimeOf);

// Gives each entry the digest of the `known` entry of the same name, size and
// write time, when that has a whole digest and `trust` does not call it racy.
// Returns the positions of the entries that are left to hash.
std::vector<std::size_t> ReuseDigests(std::vector<FileEntry>& entries, const std::vector<FileEntry>& known,
                                      const RecordTrust& trust = {});

} // namespace filelist

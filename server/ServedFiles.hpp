#pragma once

#include "NameEncoding.hpp"
#include "update/FileEntry.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace aus::server {

// One file the server lists: its entry as the terminals read it, and where it
// lies below the deployment directory ('/' between parts, no link on the way).
struct ServedFile
{
    FileEntry entry;
    std::string path;
};

// The files of a listed deployment that are served, and why the others are not.
struct ServedFiles
{
    std::vector<ServedFile> files;
    // One line per file left out: its name as stored, quoted, and the reason.
    std::vector<std::string> leftOut;
};

// Leaves out of `listed` (names as stored, below the canonical `directory`)
// every file that no terminal could use: one that could not be read, a link
// that resolves outside the directory, a name the terminals' code page cannot
// hold, and every name the launcher's list rules refuse, Windows letter case
// folded as `names` folds it. The rest keep their entries and order.
ServedFiles SelectServed(const boost::filesystem::path& directory, std::vector<FileEntry> listed,
                         const NameEncoding& names);

} // namespace aus::server

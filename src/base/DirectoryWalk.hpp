#pragma once

#include "base/FileStatus.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace base {

// One entry met by WalkTree.
struct WalkEntry
{
    const std::string& path;
    // The last component of the path.
    const std::string& name;
    // 0 for the root's own entries.
    std::size_t depth;
    // A directory itself, not a link to one: the walk enters it next unless the
    // visitor says no.
    bool directory;
    // The entry's status, links followed; `statusError` set when that failed.
    // Empty, with no error, in a walk that asks for types only.
    const FileStatus& status;
    const boost::system::error_code& statusError;
};

// What the walk learns of each entry besides its name: its status (one query
// per entry), or only whether it is a directory, which the listing tells.
enum class WalkQuery
{
    Status,
    TypeOnly,
};

// Visits every entry below `root` depth first: each directory's entries in the
// order the system lists them, a directory entered right after it is met. The
// visitor returns false to keep the walk out of a directory. A directory that
// cannot be listed throws boost::filesystem::filesystem_error.
void WalkTree(const boost::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit,
              WalkQuery query = WalkQuery::Status);

// Removes `path`: a file, a link or junction as itself, never entered, or a
// folder with everything in it (links and junctions in it again as
// themselves). Nothing there is no error. A part that cannot be removed throws
// boost::filesystem::filesystem_error.
void RemoveTree(const boost::filesystem::path& path);

} // namespace base

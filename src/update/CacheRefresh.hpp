#pragma once

#include "update/FileEntry.hpp"
#include "update/RecordTrust.hpp"

#include <boost/filesystem/path.hpp>

#include <vector>

namespace filelist {

// Checks records read from "Update.db" against the files below `root`: drops
// those whose file is gone or is no plain file any more, and hashes again those
// whose file's write time or size differs from the record, which then takes
// both, or whose record `trust` calls racy. True when any was hashed. Errors
// of hashing pass to the caller.
bool Refresh(const boost::filesystem::path& root, std::vector<FileEntry>& entries,
             const RecordTrust& trust = {});

} // namespace filelist

#pragma once

#include "update/FileEntry.hpp"

#include <cstdint>
#include <optional>

namespace filelist {

// When a cached record's digest may stand for its file. Write times are kept
// in whole seconds, so a file rewritten in the second its record was taken
// keeps its size and write time and would keep a stale digest. A record whose
// write time is not older than the moment it was stored (the cache file's own
// write time) is therefore racy: its file is hashed again. Records taken from
// no stored cache are trusted.
struct RecordTrust
{
    // Seconds since 1970-01-01 UTC; none when the records were never stored.
    std::optional<std::int64_t> storedAt;

    bool IsRacy(const FileEntry& record) const { return storedAt && record.writeTime >= *storedAt; }
};

} // namespace filelist

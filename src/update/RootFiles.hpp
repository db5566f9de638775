#pragma once

#include "update/CacheFormat.hpp"

#include <string_view>

// Files in the root that belong to the updating, not to the game: no file
// list holds them, on either side, so they are never served or installed.

// The operator's signed release statement in a deployment.
inline constexpr const char* ReleaseStatementFileName = "Release.sig";
// The launcher's record of the last release it installed.
inline constexpr const char* ReleaseRecordFileName = "Release.db";
// The launcher's record of the downloads it made and has not installed yet.
inline constexpr const char* DownloadRecordFileName = "Downloads.db";
// The launcher's record of an install under way.
inline constexpr const char* InstallJournalFileName = "Install.journal";
// The server's cache of the block digests of its large files, and the file it
// is written in before it is renamed into place.
inline constexpr const char* BlockCacheFileName = "UpdateBlocks.db";
inline constexpr const char* BlockCacheTempFileName = "UpdateBlocks.db.$$$";

inline bool IsUpdaterFile(std::string_view nameInRoot)
{
    return nameInRoot == CacheFileName || nameInRoot == ReleaseStatementFileName ||
           nameInRoot == ReleaseRecordFileName || nameInRoot == DownloadRecordFileName ||
           nameInRoot == InstallJournalFileName || nameInRoot == BlockCacheFileName ||
           nameInRoot == BlockCacheTempFileName;
}

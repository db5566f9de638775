#pragma once

#include "update/CacheFormat.hpp"

#include <string_view>

// Files in the root that belong to the updating, not to the game: no file
// list holds them, on either side, so they are never served or installed.

// The operator's signed release statement in a deployment.
inline constexpr const char* ReleaseStatementFileName = "Release.sig";
// The launcher's record of the last release it installed.
inline constexpr const char* ReleaseRecordFileName = "Release.db";

inline bool IsUpdaterFile(std::string_view nameInRoot)
{
    return nameInRoot == CacheFileName || nameInRoot == ReleaseStatementFileName ||
           nameInRoot == ReleaseRecordFileName;
}

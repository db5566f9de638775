#pragma once

#include "Options.hpp"

#include <cstdint>
#include <cstdio>

namespace aus::server {

// aus-server --check: takes a snapshot of the deployment as serving would,
// without writing its Update.db, and prints to `out` every file it leaves out,
// the error that stops it, and what is wrong with the release statement
// (missing, bad, stale or expired at `now`, seconds since 1970 UTC), then a
// short summary. Returns the exit status: 0 only when the deployment is served
// whole and its statement would pass a launcher's checks; a missing statement
// is only noted unless the options require one.
int RunCheck(const Options& options, std::FILE* out, std::uint64_t now);

} // namespace aus::server

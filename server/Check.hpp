#pragma once

#include "Options.hpp"

#include <cstdio>

namespace aus::server {

// aus-server --check: takes a snapshot of the deployment as serving would,
// without writing its Update.db, and prints to `out` every file it leaves out
// and the error that stops it, or a short summary when there is nothing to
// say. Returns the exit status: 0 only when the deployment is served whole.
int RunCheck(const Options& options, std::FILE* out);

} // namespace aus::server

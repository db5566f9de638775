#pragma once

#include <string_view>

namespace aus::server {

// Writes one line to stderr with a UTC time stamp. Lines from several threads
// never interleave.
void Log(std::string_view text);

// Sends the lines of the libraries the server uses to Log as well.
void LogLibrariesHere();

} // namespace aus::server

#pragma once

#include <string_view>

namespace aus::server {

// Writes one line to stderr with a UTC time stamp. Lines from several threads
// never interleave.
void Log(std::string_view text);

} // namespace aus::server

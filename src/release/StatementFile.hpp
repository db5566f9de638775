#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace release {

// The whole file; none when it does not exist. Throws std::system_error
// naming the file when it exists but cannot be read.
std::optional<std::vector<std::uint8_t>> ReadIfPresent(const std::string& path);

// Replaces `path` as a whole: written to `path` + ".$$$", flushed to disk and
// renamed over it, so a crash leaves the old file or the new one. Throws
// std::system_error naming the step and the file.
void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace release

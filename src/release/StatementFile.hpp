#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace release {

// The whole file; none when it does not exist. Throws std::system_error
// naming the file when it exists but cannot be read.
std::optional<std::vector<std::uint8_t>> ReadIfPresent(const std::string& path);

// Replaces `path` as a whole (base::ReplaceFile): a crash leaves the old file
// or the new one. Throws base::ReplaceError, a std::system_error naming the
// step and the file.
void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace release

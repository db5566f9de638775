#pragma once

#include <string>

namespace settings {

// Replaces `path` with `contents` as a whole: written to `path` + ".$$$",
// flushed to disk, then renamed over `path` with the old file's permissions.
// On failure `path` is untouched, the temporary file is removed and a
// std::system_error names the step and the file.
void ReplaceFile(const std::string& path, const std::string& contents);

} // namespace settings

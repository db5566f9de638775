#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// The whole of a small state file below `root` that the launcher wrote itself
// and reads at start: opened without following a link (as itself or as a
// folder on the way), only when it is a regular file, so a FIFO or a device
// planted under its name neither hangs nor floods the reader. None when
// nothing has the name. Throws ConfinedFileError for anything else there, a
// file above `maxBytes` included.
std::optional<std::string> ReadConfinedFile(const std::string& root, const std::string& relative,
                                            std::uint64_t maxBytes);

} // namespace base

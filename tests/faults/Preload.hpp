#pragma once

#include <map>
#include <string>

namespace faults {

// The launcher's environment that preloads the rename faults library
// (RenameFaults.cpp) with the given AUS_SLOW_RENAME_* and AUS_HELD_RENAME_*
// settings.
std::map<std::string, std::string> RenameFaults(std::map<std::string, std::string> settings);

} // namespace faults

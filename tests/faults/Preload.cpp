#include "faults/Preload.hpp"

#include <cstdlib>

namespace faults {

std::map<std::string, std::string> RenameFaults(std::map<std::string, std::string> settings)
{
    std::string asanOptions = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // A sanitized launcher accepts a preloaded library that is not its runtime.
    asanOptions += std::string(asanOptions.empty() ? "" : ":") + "verify_asan_link_order=0";
    settings["LD_PRELOAD"] = AUS_RENAME_FAULTS_LIBRARY;
    settings["ASAN_OPTIONS"] = asanOptions;
    return settings;
}

} // namespace faults

#pragma once

#include "release/ReleaseStatement.hpp"

#include <string_view>
#include <vector>

namespace launcher {

// The public keys whose signed releases this launcher installs, fixed when it
// is built (AUS_RELEASE_KEYS). None: the launcher requires no signature and
// behaves as launchers always have.
std::vector<release::PublicKey> PinnedReleaseKeys();

// Keys as the build gives them: key texts separated by commas. Throws
// std::invalid_argument on text that is not a key.
std::vector<release::PublicKey> ParseKeyList(std::string_view text);

} // namespace launcher

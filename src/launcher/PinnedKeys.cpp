#include "launcher/PinnedKeys.hpp"

#include "release/Ed25519.hpp"

#include <stdexcept>
#include <string>

#ifndef AUS_RELEASE_KEYS
#error "AUS_RELEASE_KEYS must be set by the build"
#endif

namespace launcher {

std::vector<release::PublicKey> ParseKeyList(std::string_view text)
{
    std::vector<release::PublicKey> keys;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto key = release::ParseKeyText(item);
        if (!key) {
            throw std::invalid_argument("not a release key: \"" + std::string(item) + "\"");
        }
        keys.push_back(*key);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return keys;
}

std::vector<release::PublicKey> PinnedReleaseKeys()
{
    // The build checked the text; a key that does not parse stops the program
    // here rather than leaving it without the pin it was built with.
    return ParseKeyList(AUS_RELEASE_KEYS);
}

} // namespace launcher

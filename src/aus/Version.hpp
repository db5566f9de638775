#pragma once

#include <cstdint>

namespace aus {

// A release number: carried by the hello packet and read from a deployment's manifest.
struct Version
{
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;

    friend bool operator==(const Version&, const Version&) = default;
};

// What this launcher build introduces itself as.
inline constexpr Version LauncherVersion{2, 1, 1609211800};

} // namespace aus

/*
 * Works out the permission bits that new files get. Where Linux reports the process umask in
 * /proc, it is read from there without being changed; otherwise it is set and restored to be read.
 * NewFileMode then clears the masked bits from the kind's creation mode.
 */
#include "base/NewFileMode.hpp"

#if !defined(_WIN32)
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#endif

namespace base {

namespace {

constexpr unsigned PermissionBits = 0777;

#if !defined(_WIN32)
// The "Umask:" line of the kernel's status of this process (Linux 4.7 on).
std::optional<unsigned> StatusUmask()
{
    std::ifstream status("/proc/self/status");
    constexpr std::string_view Key = "Umask:";
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(Key)) {
            continue;
        }
        const char* digits = line.c_str() + Key.size();
        char* end = nullptr;
        // Base 8, skipping the whitespace after the key, so "Umask:\t0022" gives 022; no digits,
        // or a value above 0777, gives no result.
        const unsigned long mask = std::strtoul(digits, &end, 8);
        if (end == digits || mask > PermissionBits) {
            return std::nullopt;
        }
        return static_cast<unsigned>(mask);
    }
    return std::nullopt;
}
#endif

} // namespace

unsigned ProcessUmask()
{
#if defined(_WIN32)
    return 0;
#else
    if (const auto mask = StatusUmask()) {
        return *mask;
    }
    const mode_t mask = ::umask(S_IRWXG | S_IRWXO);
    ::umask(mask);
    return static_cast<unsigned>(mask) & PermissionBits;
#endif
}

unsigned NewFileMode(FileKind kind, unsigned mask)
{
    const unsigned created = kind == FileKind::Program ? 0777 : 0666;
    // With mask 022 a data file gets 0644 and a program 0755.
    return created & ~mask & PermissionBits;
}

} // namespace base

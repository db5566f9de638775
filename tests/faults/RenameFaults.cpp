// Preloaded into the launcher by the fault tests, it changes rename(2) in two
// ways, each set up by the environment:
//
// - A rename to a name ending in $AUS_SLOW_RENAME_SUFFIX is followed by a
//   pause of $AUS_SLOW_RENAME_MS milliseconds. The install's moment between
//   moving a file aside and moving its download in then lasts long enough for
//   a watcher to kill it there.
// - A rename from a name ending in $AUS_HELD_RENAME_SUFFIX fails with errno
//   $AUS_HELD_RENAME_ERRNO (EBUSY when unset), as if another process held the
//   file: for $AUS_HELD_RENAME_MS milliseconds from the first such call, or
//   for good when that is unset.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <time.h>

namespace {

bool EndsWith(const char* text, const char* suffix)
{
    const std::size_t length = std::strlen(text);
    const std::size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

// Whether the file is still held, counted from the first rename that asked.
bool StillHeld(const char* from)
{
    const char* suffix = std::getenv("AUS_HELD_RENAME_SUFFIX");
    if (suffix == nullptr || !EndsWith(from, suffix)) {
        return false;
    }
    const char* holdFor = std::getenv("AUS_HELD_RENAME_MS");
    if (holdFor == nullptr) {
        return true;
    }
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point firstAsked = Clock::now();
    return Clock::now() - firstAsked < std::chrono::milliseconds(std::atol(holdFor));
}

void PauseAfter(const char* to)
{
    const char* suffix = std::getenv("AUS_SLOW_RENAME_SUFFIX");
    const char* pause = std::getenv("AUS_SLOW_RENAME_MS");
    if (suffix != nullptr && pause != nullptr && EndsWith(to, suffix)) {
        const long milliseconds = std::atol(pause);
        const timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1000000};
        ::nanosleep(&duration, nullptr);
    }
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (StillHeld(from)) {
        const char* code = std::getenv("AUS_HELD_RENAME_ERRNO");
        errno = code != nullptr ? std::atoi(code) : EBUSY;
        return -1;
    }
    const int result = real(from, to);
    if (result == 0) {
        PauseAfter(to);
    }
    return result;
}

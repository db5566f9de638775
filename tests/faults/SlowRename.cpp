// Preloaded into the launcher by the fault tests: a rename to a name ending
// in $AUS_SLOW_RENAME_SUFFIX is followed by a pause of $AUS_SLOW_RENAME_MS
// milliseconds. The install's moment between moving a file aside and moving
// its download in then lasts long enough for a watcher to kill it there.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <time.h>

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    const char* suffix = std::getenv("AUS_SLOW_RENAME_SUFFIX");
    const char* pause = std::getenv("AUS_SLOW_RENAME_MS");
    if (result == 0 && suffix != nullptr && pause != nullptr) {
        const std::size_t length = std::strlen(to);
        const std::size_t suffixLength = std::strlen(suffix);
        if (length >= suffixLength && std::strcmp(to + length - suffixLength, suffix) == 0) {
            const long milliseconds = std::atol(pause);
            const timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1000000};
            ::nanosleep(&duration, nullptr);
        }
    }
    return result;
}

// Stands in for the launcher behind the real Windows entry point: writes the
// argument list it was handed to the file named by AUS_PROBE_RECORD (an
// "argc" line, then one bracketed line per entry), logs one line through SDL
// and returns 7, so a test sees the list, the log route and the exit code.
#include "launcher/LauncherMain.hpp"

#include <SDL_log.h>

#include <cstdio>
#include <cstdlib>

namespace launcher {

int main(int argc, char** argv)
{
    const char* recordPath = std::getenv("AUS_PROBE_RECORD");
    if (recordPath == nullptr) {
        return 64;
    }
    FILE* record = std::fopen(recordPath, "wb");
    if (record == nullptr) {
        return 65;
    }
    std::fprintf(record, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::fprintf(record, "[%s]\n", argv[i]);
    }
    std::fclose(record);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "probe: entry point reached");
    return 7;
}

} // namespace launcher

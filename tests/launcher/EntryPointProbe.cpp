// Stands in for the launcher behind the real process entry: prints the
// argument list the entry hands over, one "argc" line and one line per entry.
#include "launcher/LauncherMain.hpp"

#include <cstdio>

namespace launcher {

int main(int argc, char** argv)
{
    std::printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::printf("[%s]\n", argv[i]);
    }
    return 0;
}

} // namespace launcher

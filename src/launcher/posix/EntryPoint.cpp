// The POSIX process entry: hands the launcher the same two-entry argument list
// that the Windows entry builds from its raw command line.
#include "launcher/LauncherMain.hpp"
#include "platform/CommandLine.hpp"

#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // Download parts of 2 MiB are taken and given back all through a run on
    // five threads. glibc raises its mapping threshold once the first such
    // buffer is freed, after which each one stays in the heap of the thread
    // that used it; mapped every time, they go back to the system at once.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // One heap for all threads: with a heap of its own, each thread keeps
    // the memory it freed for itself, and the worker's heap grows a page
    // range at a time, one system call each (a thousand on a start with
    // sixteen thousand files). Shared, the lists, the files and the
    // connections' buffers reuse one another's freed memory.
    mallopt(M_ARENA_MAX, 1);
#endif
    std::string programName = " ";
    std::string tail = platform::JoinCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    char* arguments[] = {programName.data(), tail.data(), nullptr};
    return launcher::main(2, arguments);
}

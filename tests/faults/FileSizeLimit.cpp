// Runs a program under a file-size limit, the nearest a test can come to a
// full disk without mounting one: writes past the limit fail with "File too
// large" instead of killing the process with SIGXFSZ.
//
//   aus-file-size-limit BYTES PROGRAM [ARGUMENTS...]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BYTES PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "%s: not a byte count: %s\n", argv[0], argv[1]);
        return 2;
    }
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::fprintf(stderr, "%s: setrlimit: %s\n", argv[0], std::strerror(errno));
        return 2;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "%s: exec %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 127;
}

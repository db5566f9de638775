// Stand-in program for the shell tests: records its working directory and
// its arguments (each ended by a NUL byte) in "argv.out" in its working
// directory, written whole through a rename so that a reader never sees half.
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return 1;
    }
    std::string record = std::string(cwd) + '\0';
    for (int i = 1; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    std::FILE* out = std::fopen("argv.out.tmp", "wb");
    if (out == nullptr) {
        return 1;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), out) == record.size();
    if (std::fclose(out) != 0 || !written) {
        return 1;
    }
    return std::rename("argv.out.tmp", "argv.out") == 0 ? 0 : 1;
}

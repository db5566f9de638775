// Stands in for the game shell: records its working directory and arguments,
// one per line, in "dEveve.record" in its working directory (or in the file
// named by AUS_STAND_IN_RECORD), prints them, and exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';
    }
    const char* recordPath = std::getenv("AUS_STAND_IN_RECORD");
    std::ofstream record(recordPath != nullptr ? recordPath : "dEveve.record", std::ios::app);
    record << "cwd " << cwd << '\n';
    std::cout << "dEveve.exe started in " << cwd << " with " << (argc - 1) << " arguments:\n";
    for (int i = 1; i < argc; ++i) {
        record << "arg " << argv[i] << '\n';
        std::cout << "  [" << i << "] " << argv[i] << '\n';
    }
    record << "end\n";
    return record ? 0 : 1;
}

// The POSIX process entry: hands the launcher the same two-entry argument list
// that the Windows entry builds from its raw command line.
#include "launcher/LauncherMain.hpp"
#include "platform/CommandLine.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string programName = " ";
    std::string tail = platform::JoinCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    char* arguments[] = {programName.data(), tail.data(), nullptr};
    return launcher::main(2, arguments);
}

#include "Check.hpp"
#include "Log.hpp"
#include "Options.hpp"
#include "Server.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sys/resource.h>

namespace {

// Every connection is a descriptor; the default soft limit is often 1024.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    using namespace aus::server;
    CommandLine commandLine;
    try {
        commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const OptionsError& error) {
        std::fprintf(stderr, "aus-server: %s\n", error.what());
        return 2;
    }
    switch (commandLine.action) {
    case CommandLineAction::ShowHelp:
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    case CommandLineAction::Check:
        return RunCheck(commandLine.options, stdout, static_cast<std::uint64_t>(std::time(nullptr)));
    case CommandLineAction::Serve:
        break;
    }

    LogLibrariesHere();
    // File bytes go out with sendfile, which has no MSG_NOSIGNAL: a client
    // gone mid-reply must end its connection, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    try {
        Server server(commandLine.options);
        server.Run();
    } catch (const std::exception& error) {
        Log(std::string("aus-server: ") + error.what());
        return 1;
    }
    return 0;
}

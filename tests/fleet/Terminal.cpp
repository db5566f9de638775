// One terminal of a fleet without a window: the launcher's own update worker
// (check, file list, downloads with their retries, the check of every
// download, the install) over an installation root, against HOST:PORT. The
// game shell is not started; the hand-over prints "game started" instead.
//
//   fleet-terminal ROOT HOST PORT

#include "launcher/IReportOnProgress.hpp"
#include "launcher/Updater.hpp"

#include <cstdio>
#include <exception>

namespace {

// Status lines go to stderr as the launcher logs them.
class PrintedReport final : public launcher::IReportOnProgress
{
public:
    void SetStatus(const char* text) override { std::fprintf(stderr, "Status: %s\n", text); }
    void SetProgress(float) override {}
    void Close() override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: fleet-terminal ROOT HOST PORT\n");
        return 2;
    }
    try {
        launcher::UpdaterSeams seams;
        seams.root = argv[1];
        const launcher::ServerAddress address{argv[2], argv[3]};
        seams.serverAddress = [address] { return address; };
        seams.startGameShell = [](const std::string&) -> std::intptr_t {
            std::printf("game started\n");
            std::fflush(stdout);
            return 33;
        };
        seams.messageWait = std::chrono::milliseconds(0);
        seams.releaseKeys = {};
        PrintedReport report;
        launcher::Updater updater(&report, seams);
        char* arguments[] = {argv[0]};
        updater.Run(1, arguments);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fleet-terminal: %s\n", error.what());
        return 1;
    }
}

#include "launcher/LauncherMain.hpp"

#include "launcher/GuardedReporter.hpp"
#include "launcher/LauncherWindow.hpp"
#include "launcher/SdlLog.hpp"
#include "launcher/Updater.hpp"
#include "platform/WindowSearch.hpp"

#include <SDL_log.h>
#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

namespace {

constexpr const char* GameTitle = "Game";
constexpr int ExitGameRunning = 1;
constexpr int ExitStartFailed = 2;

// The worker's own copy of the argument list: a worker that outlives main must
// not read the caller's storage.
class ArgumentList
{
public:
    ArgumentList(int argc, char** argv) : strings(argv, argv + argc)
    {
        for (auto& argument : strings) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
    }
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;

    int Count() const { return static_cast<int>(strings.size()); }
    char** Vector() { return pointers.data(); }

private:
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

bool BringGameForward()
{
    const platform::WindowHandle game = platform::FindWindowA(GameTitle);
    if (game == 0) {
        return false;
    }
    platform::ShowWindow(game, platform::ShowCommand::Minimize);
    platform::ShowWindow(game, platform::ShowCommand::ShowDefault);
    return true;
}

} // namespace

void RunUpdate(IReportOnProgress& reporter, int argc, char** argv)
{
    std::optional<Updater> updater;
    try {
        updater.emplace(&reporter);
    } catch (const std::exception& error) {
        // Without an installation root there is nothing to update or to start.
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not open the installation: %s", error.what());
        reporter.SetStatus(Updater::MessageError);
        return;
    }
    updater->Run(argc, argv);
}

int main(int argc, char** argv)
{
    return main(argc, argv, RunUpdate, LateWorker::EndsWithTheProcess);
}

int main(int argc, char** argv, const WorkerBody& worker, LateWorker late)
{
    LogThroughSdl();
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
    // The crypto library keeps per-thread state for the thread that sets it up;
    // that must be this thread, which outlives a worker left behind at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);

    if (BringGameForward()) {
        return ExitGameRunning;
    }

    std::optional<LauncherWindow> window;
    try {
        window.emplace();
    } catch (const std::exception& error) {
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Could not open the launcher window: %s", error.what());
        return ExitStartFailed;
    }

    auto reporter = std::make_shared<GuardedReporter>(*window);
    auto arguments = std::make_shared<ArgumentList>(argc, argv);
    boost::thread workerThread;
    try {
        workerThread = boost::thread([reporter, arguments, worker] {
            try {
                worker(*reporter, arguments->Count(), arguments->Vector());
            } catch (const std::exception& error) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Update worker stopped: %s", error.what());
            }
        });
    } catch (const std::exception& error) {
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "Could not start the update worker: %s", error.what());
        return ExitStartFailed;
    }

    while (window->RunLoop()) {
    }

    const bool ended = workerThread.try_join_for(boost::chrono::seconds(3));
    if (!ended) {
        workerThread.interrupt();
    }
    workerThread.detach();
    reporter->Detach();
    window.reset();
    if (!ended && late == LateWorker::EndsWithTheProcess) {
        // Returning would run the exit handlers and static destructors (the
        // crypto library's among them) while the worker still uses what they
        // free. Ending here is what a kill at this point does, and every step
        // of the update leaves the installation sound for that.
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "The update worker is still busy; ending the process");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace launcher

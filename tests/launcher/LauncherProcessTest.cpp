// launcher.exe as a process under SDL's dummy video driver: how it ends.
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <csignal>
#include <string>
#include <unistd.h>

namespace {

using testsupport::ChildProcess;

// An installation root with the launcher's working directory below it.
class LauncherProcess : public testing::Test
{
protected:
    void SetUp() override { boost::filesystem::create_directories(root / "bin"); }

    // Launches from root/bin with the given SDL video driver and DISPLAY removed, and sends stderr
    // to root/stderr.txt for the checks that follow.
    ChildProcess::Options Options(const char* videoDriver) const
    {
        ChildProcess::Options options;
        options.workingDirectory = (root / "bin").string();
        options.environment["SDL_VIDEODRIVER"] = videoDriver;
        options.environment["DISPLAY"] = std::nullopt;
        options.stderrPath = (root / "stderr.txt").string();
        return options;
    }
    std::string Stderr() const { return testsupport::ReadFile((root / "stderr.txt").string()); }

    // folder is declared before root, so the folder already exists when root is initialised from
    // its path.
    testsupport::TempFolder folder{"launcher-process"};
    boost::filesystem::path root = folder.Path();
};

struct SignalCase
{
    const char* name;
    int signal;
};

class LauncherSignal : public LauncherProcess, public testing::WithParamInterface<SignalCase>
{
};

TEST_P(LauncherSignal, EndsLikeTheCloseBox)
{
    ChildProcess launcher(LAUNCHER_EXE, Options("dummy"));
    // The first status comes from the worker, which starts once SDL is up and
    // owns the signal.
    ASSERT_TRUE(
        testsupport::WaitForText((root / "stderr.txt").string(), "Status: ", std::chrono::seconds(15)))
        << Stderr();
    // Both SIGTERM and SIGINT must end the process with exit code 0, the same result as closing
    // the window.
    launcher.Signal(GetParam().signal);
    EXPECT_EQ(launcher.Wait(std::chrono::seconds(15)), 0) << Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignal,
                         testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LauncherProcess, WithoutVideoEndsWithAClearMessageAndCodeTwo)
{
    // SDL cannot initialise with an unknown driver name, so the launcher must exit with code 2 and
    // print a message that names the initialisation failure.
    ChildProcess launcher(LAUNCHER_EXE, Options("no-such-driver"));
    EXPECT_EQ(launcher.Wait(std::chrono::seconds(15)), 2);
    EXPECT_NE(Stderr().find("Could not open the launcher window: SDL initialization failed: '"),
              std::string::npos)
        << Stderr();
}

} // namespace

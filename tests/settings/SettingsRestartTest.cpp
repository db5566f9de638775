// The real restart: in a child process, with a launcher.exe stand-in beside
// Settings.ini. The child must start the stand-in, end with status 0 and run
// nothing after the merge.
#include "SettingsTestFixture.hpp"

#include "settings/Settings.hpp"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class SettingsRestart : public settings_test::TemporaryWorkingDirectory
{
protected:
    SettingsRestart() : TemporaryWorkingDirectory(Logging::ToStderr) {}

    void SetUp() override
    {
        TemporaryWorkingDirectory::SetUp();
        // Fork only: the child must share this test's working directory.
        GTEST_FLAG_SET(death_test_style, "fast");
        Write("Settings.ini", "[AUS]\nhost=a\nport=3003\n");
        Write("SettingsUpdate.ini", "[AUS]\nport=4000\n");
    }

    static bool WaitForFile(const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (boost::filesystem::exists(name)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(SettingsRestart, StartsLauncherAndEndsWithStatusZero)
{
    Write("launcher.exe",
          "#!/bin/sh\necho started > launcher-started.tmp && mv launcher-started.tmp launcher-started\n");
    boost::filesystem::permissions("launcher.exe", boost::filesystem::owner_all);

    EXPECT_EXIT(
        {
            (void)Settings::Load();
            std::fputs("built after the restart\n", stderr);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "Settings.ini update: client will be closed for restart");

    EXPECT_TRUE(WaitForFile("launcher-started"));
    EXPECT_EQ(Read("Settings.ini"), "[AUS]\nhost=a\nport=4000\n");
}

TEST_F(SettingsRestart, EndsWithStatusZeroWhenLauncherCannotStart)
{
    EXPECT_EXIT(
        {
            // Nothing named launcher.exe anywhere the lookup goes.
            ::setenv("PATH", directory.c_str(), 1);
            (void)Settings::Load();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "Settings.ini update: cannot run launcher.exe");
    EXPECT_EQ(Read("Settings.ini"), "[AUS]\nhost=a\nport=4000\n");
}

} // namespace

// The process-wide record: one construction for concurrent first callers, and
// a failed construction retried from scratch, merge included. The only test
// here that builds the process-wide record.
#include "SettingsTestFixture.hpp"

#include "settings/Settings.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using SettingsInstance = settings_test::TemporaryWorkingDirectory;

TEST_F(SettingsInstance, FailedBuildIsRetriedThenBuiltOnceForAllThreads)
{
    Write("SettingsUpdate.ini", "[Client]\nmute=1\n");
    EXPECT_THROW(Settings::Instance(), boost::property_tree::ptree_error);
    EXPECT_THROW(Settings::Instance(), boost::property_tree::ptree_error);

    Write("Settings.ini", "[AUS]\nhost=first.example\nport=1234\n[Client]\nmute=0\n");
    constexpr int callers = 8;
    std::atomic<int> waiting{callers};
    std::vector<const Settings*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            seen[i] = &Settings::Instance();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* settings : seen) {
        EXPECT_EQ(settings, seen.front());
    }
    const Settings& settings = Settings::Instance();
    EXPECT_EQ(&settings, seen.front());
    // The retry merged the pending update before parsing.
    EXPECT_TRUE(settings.Mute());
    EXPECT_EQ(settings.AusHost(), "first.example");
    EXPECT_EQ(settings.AusPort(), "1234");

    // Built once: later changes to the file are not seen.
    Write("Settings.ini", "[AUS]\nhost=second.example\n");
    EXPECT_EQ(Settings::Instance().AusHost(), "first.example");
}

} // namespace

// An installed file that another process holds while the update installs: the
// rename that moves it aside fails as a held file's rename does. Held for a
// moment, the install waits and goes through; held for good, it undoes what it
// changed, so that the game starts on the whole previous version.
#include "faults/Preload.hpp"
#include "faults/Releases.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace faults {
namespace {

using namespace std::chrono_literals;

enum class Expect
{
    Installed,
    Undone,
};

struct Hold
{
    const char* name;
    int error;
    const char* milliseconds; // none: for good
    Expect expect;
};

void PrintTo(const Hold& hold, std::ostream* out)
{
    *out << hold.name;
}

const Hold Holds[] = {
    {"BusyForAMoment", EBUSY, "1000", Expect::Installed},
    {"TextFileBusyForAMoment", ETXTBSY, "300", Expect::Installed},
    {"BusyForGood", EBUSY, nullptr, Expect::Undone},
};

Tree Without(Tree tree, const std::string& suffix)
{
    std::erase_if(tree, [&](const auto& file) { return EndsWith(file.first, suffix); });
    return tree;
}

std::vector<std::string> NamesEnding(const Tree& tree, const std::string& suffix)
{
    std::vector<std::string> names;
    for (const auto& file : tree) {
        if (EndsWith(file.first, suffix)) {
            names.push_back(file.first.substr(0, file.first.size() - suffix.size()));
        }
    }
    return names;
}

class HeldFile : public ::testing::TestWithParam<Hold>
{
};

TEST_P(HeldFile, TheInstallWaitsForItOrLeavesThePreviousVersionWhole)
{
    const Hold& hold = GetParam();
    e2e::Sandbox sandbox;
    WriteReleaseOne(sandbox.Root());
    WriteReleaseTwo(sandbox.Deployment());
    WriteCache(sandbox.Root());
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    auto downloads = DownloadsInListOrder(sandbox);
    ASSERT_GE(downloads.size(), 3u);
    // The last file in line: every other one is in place when it fails.
    const std::string held = downloads.back();
    auto previous = sandbox.InstalledFiles();
    previous.erase(OptionalName);

    std::map<std::string, std::string> settings = {{"AUS_HELD_RENAME_SUFFIX", "/" + held},
                                                   {"AUS_HELD_RENAME_ERRNO", std::to_string(hold.error)}};
    if (hold.milliseconds != nullptr) {
        settings["AUS_HELD_RENAME_MS"] = hold.milliseconds;
    }
    const auto run = sandbox.RunLauncher({.timeout = 60s, .environment = RenameFaults(settings)});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find("trying again"), std::string::npos) << run.log;
    // The game starts either way: the installation it finds is whole.
    EXPECT_TRUE(e2e::WaitForText((sandbox.Bin() / "dEveve.record").string(), "end", 5s)) << run.log;
    EXPECT_EQ(CacheRecordsThatLie(sandbox.Root()), std::vector<std::string>{});

    if (hold.expect == Expect::Installed) {
        EXPECT_EQ(run.log.find(StatusError), std::string::npos) << run.log;
        EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), ExpectedInstallation(sandbox)),
                  std::vector<std::string>{})
            << run.log;
        return;
    }

    EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("giving up"), std::string::npos) << run.log;
    const auto installed = InstalledWithoutLeftovers(sandbox);
    EXPECT_EQ(e2e::Differences(Without(installed, ".upd"), previous), std::vector<std::string>{}) << run.log;
    // Each new file is a download again, for the next run to install.
    std::sort(downloads.begin(), downloads.end());
    EXPECT_EQ(NamesEnding(installed, ".upd"), downloads);

    const auto next = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(next.exitCode, 0) << next.log;
    EXPECT_EQ(next.log.find(StatusError), std::string::npos) << next.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), ExpectedInstallation(sandbox)),
              std::vector<std::string>{})
        << next.log;
}

INSTANTIATE_TEST_SUITE_P(Install, HeldFile, ::testing::ValuesIn(Holds),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace faults

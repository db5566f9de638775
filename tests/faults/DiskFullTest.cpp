// The disk fills up during the download (a file-size limit on the launcher
// stands in for it): the run ends with "An error has occurred", the
// installation is as it was, and the next run with room converges. And a
// volume that is too small from the start (a tmpfs of a few MiB, where this
// process may mount one): the update stops before it writes a byte.
#include "faults/Releases.hpp"

#include "update/SpaceCheck.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace faults {
namespace {

using namespace std::chrono_literals;

struct DiskFull
{
    const char* name;
    std::size_t size;
    std::size_t room;
};

const DiskFull Cases[] = {
    {"WholeFileJob", 600 * 1024, 256 * 1024},
    {"PartsOfALargeFile", 3 * 1024 * 1024 + 5, 1024 * 1024},
};

void PrintTo(const DiskFull& c, std::ostream* out)
{
    *out << c.name;
}

class DiskFills : public ::testing::TestWithParam<DiskFull>
{
};

TEST_P(DiskFills, DuringTheDownloadAndNothingInstalledChanges)
{
    const DiskFull& c = GetParam();
    e2e::Sandbox sandbox;
    sandbox.InstallGameStandIn();
    e2e::WriteFile(sandbox.Root() / "game.dat", "old game");
    e2e::WriteFile(sandbox.Root() / "small.txt", "old small");
    e2e::WriteFile(sandbox.Deployment() / "game.dat", e2e::PatternText(c.size, 31));
    e2e::WriteFile(sandbox.Deployment() / "small.txt", "new small");
    e2e::WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", e2e::ReadFile(AUS_STAND_IN_PROGRAM));
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    const auto before = sandbox.InstalledFiles();

    const auto full = sandbox.RunLauncher({.arguments = {std::to_string(c.room), AUS_LAUNCHER_PROGRAM},
                                           .timeout = 60s,
                                           .terminateOn = StatusError,
                                           .program = AUS_FILE_SIZE_LIMIT_PROGRAM});
    ASSERT_EQ(full.exitCode, 0) << full.log;
    EXPECT_NE(full.log.find(StatusError), std::string::npos) << full.log;
    // The error names the step and the file.
    EXPECT_NE(full.log.find("write " + (sandbox.Root() / "game.dat.upd").string() + ": File too large"),
              std::string::npos)
        << full.log;
    EXPECT_EQ(full.log.find(StatusInstalling), std::string::npos) << full.log;
    auto after = sandbox.InstalledFiles();
    std::erase_if(after, [](const auto& file) { return EndsWith(file.first, ".upd"); });
    EXPECT_EQ(e2e::Differences(after, before), std::vector<std::string>{});

    const auto roomy = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(roomy.exitCode, 0) << roomy.log;
    EXPECT_TRUE(sandbox.GameStarted()) << roomy.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), sandbox.DeploymentFiles()),
              std::vector<std::string>{})
        << roomy.log;
}

INSTANTIATE_TEST_SUITE_P(Download, DiskFills, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<DiskFull>& info) {
                             return std::string(info.param.name);
                         });

// A tmpfs of a given size mounted over a directory while the object lives.
class SmallVolume
{
public:
    SmallVolume(fs::path directory, std::size_t bytes) : directory(std::move(directory))
    {
        if (::mount("tmpfs", this->directory.c_str(), "tmpfs", 0, Size(bytes).c_str()) != 0) {
            refusal = std::strerror(errno);
        }
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    ~SmallVolume()
    {
        if (refusal.empty()) {
            ::umount2(directory.c_str(), MNT_DETACH);
        }
    }

    // Empty when the volume is mounted.
    const std::string& Refusal() const { return refusal; }

    void Resize(std::size_t bytes)
    {
        ASSERT_EQ(::mount("tmpfs", directory.c_str(), "tmpfs", MS_REMOUNT, Size(bytes).c_str()), 0)
            << std::strerror(errno);
    }

private:
    static std::string Size(std::size_t bytes) { return "size=" + std::to_string(bytes); }

    fs::path directory;
    std::string refusal;
};

TEST(DiskTooSmall, TheUpdateStopsBeforeItWritesAByteAndSaysWhatItNeeds)
{
    constexpr std::size_t MiB = 1024 * 1024;
    e2e::Sandbox sandbox;
    SmallVolume volume(sandbox.Root(), 4 * MiB);
    if (!volume.Refusal().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.Refusal();
    }
    // Written, not copied: Boost's copy refuses to cross into another file system.
    e2e::WriteFile(sandbox.Bin() / "dEveve.exe", e2e::ReadFile(AUS_STAND_IN_PROGRAM));
    fs::permissions(sandbox.Bin() / "dEveve.exe", fs::perms::owner_all);
    e2e::WriteFile(sandbox.Root() / "game.dat", "old game");
    e2e::WriteFile(sandbox.Deployment() / "game.dat", e2e::PatternText(3 * MiB, 7));
    e2e::WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", e2e::ReadFile(AUS_STAND_IN_PROGRAM));
    e2e::ServerProcess server(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server.Port());
    const auto before = sandbox.InstalledFiles();

    const auto refused = sandbox.RunLauncher({.timeout = 60s, .terminateOn = StatusError});
    ASSERT_EQ(refused.exitCode, 0) << refused.log;
    const std::string needed = std::to_string(SpaceCheck::BytesNeeded(3 * MiB, 1));
    EXPECT_NE(refused.log.find("Not enough free space for the update in " + sandbox.Root().string() + ": " +
                               needed + " bytes needed, "),
              std::string::npos)
        << refused.log;
    EXPECT_NE(refused.log.find(StatusError), std::string::npos) << refused.log;
    // Not a byte written: no download, nothing moved.
    EXPECT_EQ(e2e::Differences(sandbox.InstalledFiles(), before), std::vector<std::string>{}) << refused.log;

    volume.Resize(4 * MiB + static_cast<std::size_t>(SpaceCheck::BytesNeeded(3 * MiB, 1)));
    const auto roomy = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(roomy.exitCode, 0) << roomy.log;
    EXPECT_TRUE(sandbox.GameStarted()) << roomy.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), sandbox.DeploymentFiles()),
              std::vector<std::string>{})
        << roomy.log;
}

} // namespace
} // namespace faults

// The launcher killed with SIGKILL at points spread over a real update. Each
// kill must leave an installation that the next normal run brings to the
// deployment exactly, and no run that handed over to the game may leave a
// required file missing or different.
#include "faults/Preload.hpp"
#include "faults/Releases.hpp"
#include "faults/SteppedLauncher.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace faults {
namespace {

using namespace std::chrono_literals;

enum class Cache
{
    Missing, // the start rebuilds it, hashing every file
    Current, // written for the installed version by an earlier run
};

// The context a trigger is made for: what the update has to download.
struct Plan
{
    std::uint64_t downloadBytes = 0;
    std::size_t downloadCount = 0;
    std::vector<std::string> requiredNames;
    // The downloads in the order the install puts them in place.
    std::vector<std::string> installOrder;
};

using TriggerFactory = std::function<Trigger(const Plan&)>;

// The rename faults preloaded into the killed run (RenameFaults.cpp); none
// when empty.
using RenameSettings = std::map<std::string, std::string>;
using RenameFaultsFactory = std::function<RenameSettings(const Plan&)>;

RenameFaultsFactory AtFullSpeed()
{
    return [](const Plan&) { return RenameSettings{}; };
}

// A pause after each rename to a name with this ending, so that the moment
// after it can be caught; "" pauses after every rename.
RenameFaultsFactory PausedAfter(std::string suffix, std::chrono::milliseconds pause)
{
    return [suffix, pause](const Plan&) {
        return RenameSettings{{"AUS_SLOW_RENAME_SUFFIX", suffix},
                              {"AUS_SLOW_RENAME_MS", std::to_string(pause.count())}};
    };
}

// The last file in line held for good, and a pause after every rename, so
// that the undo that follows can be caught half way.
RenameFaultsFactory LastFileHeldForGood()
{
    return [](const Plan& plan) {
        return RenameSettings{{"AUS_HELD_RENAME_SUFFIX", "/" + plan.installOrder.back()},
                              {"AUS_SLOW_RENAME_SUFFIX", ""},
                              {"AUS_SLOW_RENAME_MS", "20"}};
    };
}

struct KillPoint
{
    const char* name;
    Cache cache;
    TriggerFactory trigger;
    RenameFaultsFactory renames = AtFullSpeed();
};

std::uint64_t DownloadedBytes(const Sample& sample)
{
    std::uint64_t total = 0;
    for (const auto& [name, size] : sample.files) {
        if (EndsWith(name, ".upd")) {
            total += size;
        }
    }
    return total;
}

int CountEnding(const Sample& sample, const std::string& suffix)
{
    int count = 0;
    for (const auto& file : sample.files) {
        count += EndsWith(file.first, suffix) ? 1 : 0;
    }
    return count;
}

// A required file moved aside whose download is not in its place yet.
bool BetweenTheTwoRenames(const Plan& plan, const Sample& sample)
{
    for (const auto& name : plan.requiredNames) {
        if (!sample.Has(name) && sample.Has(name + ".$$$") && sample.Has(name + ".upd")) {
            return true;
        }
    }
    return false;
}

TriggerFactory Always()
{
    return [](const Plan&) { return [](const Sample&) { return true; }; };
}

TriggerFactory AfterStart(std::chrono::milliseconds delay)
{
    return [delay](const Plan&) { return [delay](const Sample& sample) { return sample.elapsed >= delay; }; };
}

TriggerFactory LogShows(std::string text, std::chrono::milliseconds delay = 0ms)
{
    return [text, delay](const Plan&) {
        return
            [text, delay, seen = std::optional<std::chrono::milliseconds>()](const Sample& sample) mutable {
                if (!seen && sample.Logged(text)) {
                    seen = sample.elapsed;
                }
                return seen && sample.elapsed - *seen >= delay;
            };
    };
}

TriggerFactory FileAppears(std::string name)
{
    return [name](const Plan&) { return [name](const Sample& sample) { return sample.Has(name); }; };
}

TriggerFactory Downloaded(double share)
{
    return [share](const Plan& plan) {
        const auto bytes = static_cast<std::uint64_t>(share * static_cast<double>(plan.downloadBytes));
        return [bytes](const Sample& sample) {
            return DownloadedBytes(sample) >= std::max<std::uint64_t>(bytes, 1);
        };
    };
}

TriggerFactory DownloadsCompleteButUnchecked()
{
    return [](const Plan& plan) {
        return [plan](const Sample& sample) {
            return DownloadedBytes(sample) == plan.downloadBytes && !sample.Logged(StatusInstalling);
        };
    };
}

// The connection for the file list stands; the list may be on its way.
TriggerFactory Connected()
{
    return [](const Plan&) { return [](const Sample& sample) { return sample.tcpSockets > 0; }; };
}

TriggerFactory LeftoversAtLeast(int count)
{
    return [count](const Plan&) {
        return [count](const Sample& sample) { return CountEnding(sample, ".$$$") >= count; };
    };
}

// `installedShare` of the downloads must already be in place.
TriggerFactory BetweenRenames(double installedShare)
{
    return [installedShare](const Plan& plan) {
        return [plan, installedShare](const Sample& sample) {
            const auto pending = static_cast<double>(CountEnding(sample, ".upd"));
            return sample.Logged(StatusInstalling) &&
                   pending <= (1.0 - installedShare) * static_cast<double>(plan.downloadCount) &&
                   BetweenTheTwoRenames(plan, sample);
        };
    };
}

bool HasJournal(const Sample& sample)
{
    return sample.Has("Install.journal");
}

// The journal is written; no file has been moved yet.
TriggerFactory JournalWrittenBeforeAnyRename()
{
    return [](const Plan& plan) {
        return [plan](const Sample& sample) {
            return HasJournal(sample) &&
                   static_cast<std::size_t>(CountEnding(sample, ".upd")) == plan.downloadCount &&
                   CountEnding(sample, ".$$$") <= 1;
        };
    };
}

// The last file moved aside, its download not yet in place.
TriggerFactory BetweenTheRenamesOfTheLastFile()
{
    return [](const Plan& plan) {
        return [plan](const Sample& sample) {
            const std::string& last = plan.installOrder.back();
            return CountEnding(sample, ".upd") == 1 && !sample.Has(last) && sample.Has(last + ".$$$");
        };
    };
}

// Every download in place, the journal not yet removed.
TriggerFactory AllInPlaceJournalKept()
{
    return [](const Plan&) {
        return [](const Sample& sample) {
            return sample.Logged(StatusInstalling) && HasJournal(sample) && CountEnding(sample, ".upd") == 0;
        };
    };
}

// The install failed for good and its undo has put some files back.
TriggerFactory UndoHalfWay()
{
    return [](const Plan& plan) {
        return [plan](const Sample& sample) {
            return sample.Logged("giving up") &&
                   static_cast<std::size_t>(CountEnding(sample, ".upd")) * 2 >= plan.downloadCount &&
                   static_cast<std::size_t>(CountEnding(sample, ".upd")) < plan.downloadCount;
        };
    };
}

// Every download installed, Update.db still the one from before the install.
TriggerFactory InstalledButCacheNotSaved()
{
    return [](const Plan&) {
        return [inode = std::optional<std::uint64_t>()](const Sample& sample) mutable {
            if (!sample.Logged(StatusInstalling)) {
                return false;
            }
            if (!inode) {
                inode = sample.cacheInode;
            }
            return CountEnding(sample, ".upd") == 0 && sample.cacheInode == *inode;
        };
    };
}

// Update.db written after the install; the hand-over may already be under way.
TriggerFactory CacheSaved()
{
    return [](const Plan&) {
        return [inode = std::optional<std::uint64_t>()](const Sample& sample) mutable {
            if (!sample.Logged(StatusInstalling)) {
                return false;
            }
            if (!inode) {
                inode = sample.cacheInode;
            }
            return sample.cacheInode != *inode;
        };
    };
}

void PrintTo(const KillPoint& point, std::ostream* out)
{
    *out << point.name;
}

const KillPoint Points[] = {
    {"AtOnce", Cache::Current, Always()},
    {"CheckStatusShown", Cache::Missing, LogShows(StatusChecking)},
    {"CheckHashingTheTree", Cache::Missing, LogShows(StatusChecking, 5ms)},
    {"CheckSavingTheCache", Cache::Missing, FileAppears("Update.db.$$$")},
    {"ConnectedForTheFileList", Cache::Current, Connected()},
    {"FixedDelay150ms", Cache::Current, AfterStart(150ms)},
    {"DownloadStatusShown", Cache::Current, LogShows(StatusDownloading)},
    {"OptionalFileMovedAside", Cache::Current, FileAppears(OptionalName + ".$$$")},
    {"FirstDownloadStarted", Cache::Current, Downloaded(0.0)},
    {"FirstPartWritten", Cache::Current, FileAppears("data/big.bin.upd")},
    {"QuarterDownloaded", Cache::Current, Downloaded(0.25)},
    {"SixtyPercentDownloaded", Cache::Missing, Downloaded(0.6)},
    {"AlmostAllDownloaded", Cache::Current, Downloaded(0.95)},
    {"DownloadsBeingVerified", Cache::Current, DownloadsCompleteButUnchecked()},
    {"InstallStatusShown", Cache::Current, LogShows(StatusInstalling)},
    {"FirstFileReplaced", Cache::Current, LeftoversAtLeast(2)},
    {"JournalWrittenBeforeAnyRename", Cache::Current, JournalWrittenBeforeAnyRename(),
     PausedAfter("Install.journal", 40ms)},
    {"BetweenTheRenamesOfTheFirstFile", Cache::Current, BetweenRenames(0.0), PausedAfter(".$$$", 40ms)},
    {"BetweenTheRenamesHalfWay", Cache::Missing, BetweenRenames(0.5), PausedAfter(".$$$", 40ms)},
    {"BetweenTheRenamesOfTheLastFile", Cache::Current, BetweenTheRenamesOfTheLastFile(),
     PausedAfter(".$$$", 40ms)},
    {"AllInPlaceJournalKept", Cache::Current, AllInPlaceJournalKept(), PausedAfter("", 5ms)},
    {"UndoOfAFailedInstallHalfWay", Cache::Current, UndoHalfWay(), LastFileHeldForGood()},
    {"InstalledButCacheNotSaved", Cache::Current, InstalledButCacheNotSaved()},
    {"CacheSavedAtTheHandOver", Cache::Current, CacheSaved()},
};

// An installation of version 1 and a server of version 2 that sends small
// chunks, so the downloads take long enough to be caught in the middle.
struct UpdateSetup
{
    explicit UpdateSetup(Cache cache)
    {
        WriteReleaseOne(sandbox.Root());
        WriteReleaseTwo(sandbox.Deployment());
        if (cache == Cache::Current) {
            WriteCache(sandbox.Root());
        }
        server = std::make_unique<e2e::ServerProcess>(sandbox.Deployment(), sandbox.Directory(),
                                                      std::vector<std::string>{"--chunk-size", "4096"});
        sandbox.WriteSettings(server->Port());
        plan.downloadBytes = BytesToDownload(sandbox);
        plan.downloadCount = FilesToDownload(sandbox);
        for (const auto& [name, bytes] : RequiredFiles(sandbox)) {
            plan.requiredNames.push_back(name);
        }
        plan.installOrder = DownloadsInListOrder(sandbox);
        previous = sandbox.InstalledFiles();
        previous.erase(OptionalName);
    }

    e2e::Sandbox sandbox;
    std::unique_ptr<e2e::ServerProcess> server;
    Plan plan;
    // The installed version before the update, without the optional file
    // that the download step sets aside.
    Tree previous;
};

// The game stand-in runs on after the launcher has ended: its record is
// complete once it holds "end".
bool GameRan(const e2e::Sandbox& sandbox, std::chrono::milliseconds patience)
{
    return e2e::WaitForText((sandbox.Bin() / "dEveve.record").string(), "end", patience);
}

// After a run that handed over, the game must find the deployment's files.
void ExpectHandOverOnlyOnTheDeployment(const e2e::Sandbox& sandbox, const std::string& log)
{
    // Only a run that installed can have handed over just before the kill.
    const auto patience = log.find(StatusInstalling) != std::string::npos ? 1000ms : 0ms;
    if (GameRan(sandbox, patience)) {
        EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), ExpectedInstallation(sandbox)),
                  std::vector<std::string>{})
            << "the game was started on an incomplete installation\n"
            << log;
    }
}

// A start that cannot reach the server only finishes or undoes what the
// killed run left: the installation it leaves is one version as a whole.
void ExpectOneWholeVersion(UpdateSetup& setup, const std::string& killedLog)
{
    e2e::Sandbox& sandbox = setup.sandbox;
    sandbox.WriteSettings(e2e::UnusedPort());
    const auto offline = sandbox.RunLauncher({.timeout = 60s, .terminateOn = StatusNoConnection});
    sandbox.WriteSettings(setup.server->Port());
    ASSERT_EQ(offline.exitCode, 0) << offline.log;
    ASSERT_NE(offline.log.find(StatusNoConnection), std::string::npos) << offline.log;

    auto installed = InstalledWithoutLeftovers(sandbox);
    std::erase_if(installed, [](const auto& file) { return EndsWith(file.first, ".upd"); });
    installed.erase(OptionalName);
    const auto fromPrevious = e2e::Differences(installed, setup.previous);
    const auto fromNext = e2e::Differences(installed, ExpectedInstallation(sandbox));
    EXPECT_TRUE(fromPrevious.empty() || fromNext.empty())
        << "a mix of two versions; against the previous one:\n"
        << ::testing::PrintToString(fromPrevious) << "\nagainst the new one:\n"
        << ::testing::PrintToString(fromNext) << "\nkilled:\n"
        << killedLog << "\nthe start after it:\n"
        << offline.log;
}

// The next run with the server brings the installation to the deployment and
// hands over.
void ExpectTheNextRunConverges(UpdateSetup& setup, const std::string& killedLog)
{
    e2e::Sandbox& sandbox = setup.sandbox;
    fs::remove(sandbox.Bin() / "dEveve.record");
    const auto again = sandbox.RunLauncher({.timeout = 60s});
    ASSERT_EQ(again.exitCode, 0) << again.log;
    EXPECT_EQ(again.log.find(StatusError), std::string::npos) << again.log;
    ASSERT_TRUE(GameRan(sandbox, 10s)) << again.log;
    EXPECT_EQ(e2e::Differences(InstalledWithoutLeftovers(sandbox), ExpectedInstallation(sandbox)),
              std::vector<std::string>{})
        << "killed:\n"
        << killedLog << "\nnext run:\n"
        << again.log;
    EXPECT_EQ(CacheRecordsThatLie(sandbox.Root()), std::vector<std::string>{});
}

class KillTheLauncher : public ::testing::TestWithParam<KillPoint>
{
};

TEST_P(KillTheLauncher, TheNextRunConvergesToTheDeployment)
{
    const KillPoint& point = GetParam();
    // A state that lasts only a moment can slip between two looks; try again.
    constexpr int Attempts = 5;
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        UpdateSetup setup(point.cache);
        e2e::Sandbox& sandbox = setup.sandbox;
        SteppedLauncher launcher(sandbox);
        e2e::Sandbox::RunOptions options;
        const RenameSettings renames = point.renames(setup.plan);
        if (!renames.empty()) {
            options.environment = RenameFaults(renames);
        }
        const auto killed = launcher.RunUntil(point.trigger(setup.plan), 60s, options);
        ASSERT_NE(killed.outcome, Outcome::TimedOut) << killed.log;
        ExpectHandOverOnlyOnTheDeployment(sandbox, killed.log);
        if (killed.outcome == Outcome::Ended) {
            continue;
        }
        RecordProperty("attempts", attempt);
        ExpectOneWholeVersion(setup, killed.log);
        ExpectTheNextRunConverges(setup, killed.log);
        return;
    }
    FAIL() << "the launcher never stood still in the state \"" << point.name << "\"";
}

INSTANTIATE_TEST_SUITE_P(Update, KillTheLauncher, ::testing::ValuesIn(Points),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                             return std::string(info.param.name);
                         });

// The start that undoes an interrupted install is itself killed half way
// through the undo: the start after it still finds one whole version.
TEST(KillTheLauncherTwice, TheUndoOfAnInterruptedInstallIsCutOffToo)
{
    constexpr int Attempts = 5;
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        UpdateSetup setup(Cache::Current);
        e2e::Sandbox& sandbox = setup.sandbox;
        SteppedLauncher launcher(sandbox);
        const auto first =
            launcher.RunUntil(BetweenTheRenamesOfTheLastFile()(setup.plan), 60s,
                              {.environment = RenameFaults(PausedAfter(".$$$", 40ms)(setup.plan))});
        ASSERT_NE(first.outcome, Outcome::TimedOut) << first.log;
        if (first.outcome != Outcome::Killed) {
            continue;
        }

        sandbox.WriteSettings(e2e::UnusedPort());
        const auto undoing = [downloads = setup.plan.downloadCount](const Sample& sample) {
            const auto pending = static_cast<std::size_t>(CountEnding(sample, ".upd"));
            return sample.Logged("interrupted install") && pending > 1 && pending < downloads;
        };
        const auto second =
            launcher.RunUntil(undoing, 60s, {.environment = RenameFaults(PausedAfter("", 20ms)(setup.plan))});
        sandbox.WriteSettings(setup.server->Port());
        ASSERT_NE(second.outcome, Outcome::TimedOut) << second.log;
        if (second.outcome != Outcome::Killed) {
            continue;
        }
        const std::string log = first.log + "\nkilled while undoing:\n" + second.log;
        ExpectOneWholeVersion(setup, log);
        ExpectTheNextRunConverges(setup, log);
        return;
    }
    FAIL() << "the launcher was never caught undoing an interrupted install";
}

} // namespace
} // namespace faults

// Merging SettingsUpdate.ini into Settings.ini: what is rewritten, when a
// restart is asked for, and that a failed merge leaves both files as they were.
#include "SettingsTestFixture.hpp"

#include "settings/Settings.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <system_error>

namespace {

using settings_test::TemporaryWorkingDirectory;

// Whether the restart callback passed to ApplyPendingUpdate is expected to run exactly once or not
// at all.
enum class Restart
{
    No,
    Yes,
};

// One merge case: the starting files, the expected Settings.ini afterwards, whether a restart is
// asked for, and the exact error text.
struct MergeCase
{
    const char* name;
    const char* settings; // nullptr: no Settings.ini
    const char* update;   // nullptr: no SettingsUpdate.ini
    const char* merged;   // nullptr: Settings.ini stays byte-identical
    Restart restart;
    const char* error; // nullptr: the merge succeeds
};

// In these cases a restart follows exactly when a host or port value is added or changed, in any
// section, compared as exact text. A comment kept by the reader counts as part of the value. Key
// names are case-sensitive, and comments, blank lines and empty sections vanish from the rewritten
// file. Keys before the update's first section and dotted names are ignored, and every failure
// leaves both files untouched. Line numbers in error messages count from 1.
const MergeCase mergeCases[] = {
    {"NoUpdateFileLeavesSettingsUntouched", "# ours\n[AUS]\nport=3003 # default\n\n", nullptr, nullptr,
     Restart::No, nullptr},
    {"ChangedPortRestarts", "[AUS]\nhost=a\nport=3003\n[Client]\nmute=0\n", "[AUS]\nport=4000\n",
     "[AUS]\nhost=a\nport=4000\n[Client]\nmute=0\n", Restart::Yes, nullptr},
    {"SecondStartFindsNoDifference", "[AUS]\nhost=a\nport=4000\n", "[AUS]\nport=4000\n",
     "[AUS]\nhost=a\nport=4000\n", Restart::No, nullptr},
    {"OtherKeyChangesWithoutRestart", "[Client]\nmute=0\n[AUS]\nport=1\n", "[Client]\nmute=1\n",
     "[Client]\nmute=1\n[AUS]\nport=1\n", Restart::No, nullptr},
    {"NewSectionWithHostIsAppended", "[AUS]\nport=1\n", "[Game]\nhost=game.example\n",
     "[AUS]\nport=1\n[Game]\nhost=game.example\n", Restart::Yes, nullptr},
    {"NewKeyAppendedToItsSection", "[Server]\nhost=h\n[Client]\nmute=1\n", "[Server]\nport=9\n",
     "[Server]\nhost=h\nport=9\n[Client]\nmute=1\n", Restart::Yes, nullptr},
    {"PortInAnySectionRestarts", "[Chat]\nport=1\n", "[Chat]\nport=2\n", "[Chat]\nport=2\n", Restart::Yes,
     nullptr},
    {"NewNonAddressKeyDoesNotRestart", "[AUS]\nport=1\n", "[Client]\nmute=1\nhosts=x\n",
     "[AUS]\nport=1\n[Client]\nmute=1\nhosts=x\n", Restart::No, nullptr},
    {"SameAddressValueDoesNotRestart", "[AUS]\nhost=a\nport=1\n", "[AUS]\nhost=a\nport=1\n[Client]\nmute=1\n",
     "[AUS]\nhost=a\nport=1\n[Client]\nmute=1\n", Restart::No, nullptr},
    {"LetterCaseDiffers", "[AUS]\nhost=Example\n", "[AUS]\nhost=example\n", "[AUS]\nhost=example\n",
     Restart::Yes, nullptr},
    {"InnerBlanksDiffer", "[AUS]\nhost=my host\n", "[AUS]\nhost=my  host\n", "[AUS]\nhost=my  host\n",
     Restart::Yes, nullptr},
    {"KeyCaseIsAnotherKey", "[AUS]\nport=1\n", "[AUS]\nPort=2\n", "[AUS]\nport=1\nPort=2\n", Restart::No,
     nullptr},
    {"CommentKeptByReaderMakesValuesDiffer", "[AUS]\nport=3003 # default\n", "[AUS]\nport=3003\n",
     "[AUS]\nport=3003\n", Restart::Yes, nullptr},
    {"CommentsBlankLinesAndEmptySectionsDropped",
     "; head\nAUS.port=1\n\n[Client]\n# note\nmute=0\n[Empty]\n[Tail]\nx=1\n", "[Client]\nmute=1\n",
     "AUS.port=1\n[Client]\nmute=1\n[Tail]\nx=1\n", Restart::No, nullptr},
    {"KeysBeforeFirstSectionOfUpdateIgnored", "[AUS]\nport=1\n", "port=2\nhost=h\n[Client]\nmute=1\n",
     "[AUS]\nport=1\n[Client]\nmute=1\n", Restart::No, nullptr},
    {"EmptySectionOfUpdateAddsNothing", "[AUS]\nport=1\n", "[New]\n", "[AUS]\nport=1\n", Restart::No,
     nullptr},
    {"DottedNamesInUpdateSkipped", "[AUS]\nport=1\n", "[AUS.x]\nport=2\n[AUS]\nsub.port=3\nhost=h\n",
     "[AUS]\nport=1\nhost=h\n", Restart::Yes, nullptr},
    {"MissingSettingsFile", nullptr, "[AUS]\nport=1\n", nullptr, Restart::No,
     "Settings.ini: cannot open file"},
    {"SectionNamedTwice", "[AUS]\nport=1\n[AUS]\nhost=h\n", "[Client]\nmute=1\n", nullptr, Restart::No,
     "Settings.ini(3): duplicate section name"},
    {"KeyNamedTwice", "[AUS]\nport=1\nport=2\n", "[Client]\nmute=1\n", nullptr, Restart::No,
     "Settings.ini(3): duplicate key name"},
    {"UpdateLineWithoutEquals", "[AUS]\nport=1\n", "[AUS]\nport 2\n", nullptr, Restart::No,
     "SettingsUpdate.ini(2): '=' character not found in line"},
    {"UpdateLineWithoutKey", "[AUS]\nport=1\n", "[AUS]\n=2\n", nullptr, Restart::No,
     "SettingsUpdate.ini(2): key expected"},
    {"UpdateSectionUnclosed", "[AUS]\nport=1\n", "[AUS\nport=2\n", nullptr, Restart::No,
     "SettingsUpdate.ini(1): unmatched '['"},
    {"UpdateSectionMeetsKeyBeforeFirstSection", "AUS=x\n[Client]\nmute=0\n", "[AUS]\nport=2\n", nullptr,
     Restart::No, "Settings.ini: mixed data and children"},
};

// What the merge writes for `text`: the platform's line ends, as a text-mode
// write gives them.
std::string WithPlatformLineEnds(const std::string& text)
{
#if defined(_WIN32)
    // On Windows each \n becomes \r\n, as a text-mode write would give, so the expected bytes
    // match the rewritten file.
    std::string converted;
    for (const char c : text) {
        converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return converted;
#else
    return text;
#endif
}

// Parameterised over the merge table, with each case in a fresh directory and its logs captured.
class SettingsMerge : public TemporaryWorkingDirectory, public ::testing::WithParamInterface<MergeCase>
{
};

TEST_P(SettingsMerge, RewritesAndAsksForRestart)
{
    const auto& param = GetParam();
    if (param.settings != nullptr) {
        Write("Settings.ini", param.settings);
    }
    if (param.update != nullptr) {
        Write("SettingsUpdate.ini", param.update);
    }
    // Counts calls to the restart callback; each case expects zero or one.
    int restarts = 0;
    std::string error;
    try {
        // Any exception is caught so that the file checks below still run for failing cases.
        Settings::ApplyPendingUpdate([&restarts] { ++restarts; });
    } catch (const std::exception& e) {
        error = e.what();
    }

    // An empty text means nothing was thrown, which is what a case without an error expects.
    EXPECT_EQ(error, param.error ? param.error : "");
    EXPECT_EQ(restarts, param.restart == Restart::Yes ? 1 : 0);
    // Expected Settings.ini when the merge does not rewrite it: the original bytes, or nullopt
    // when there was none, since a failed merge must not create the file.
    const auto before = param.settings ? std::optional<std::string>(param.settings) : std::nullopt;
    EXPECT_EQ(Read("Settings.ini"),
              param.merged ? std::optional<std::string>(WithPlatformLineEnds(param.merged)) : before);
    // The update file stays in place and byte-identical, whether the merge succeeded or failed.
    EXPECT_EQ(Read("SettingsUpdate.ini"),
              param.update ? std::optional<std::string>(param.update) : std::nullopt);
    // The temporary file used for the rewrite must not remain after either success or failure.
    EXPECT_FALSE(boost::filesystem::exists("Settings.ini.$$$"));
    // Merge failures are logged once in the Application category with the Settings.ini update
    // error: prefix, and successes log nothing there.
    const auto errors = Messages(base::LogLevel::Error, base::LogCategory::Application);
    if (param.error != nullptr) {
        EXPECT_EQ(errors, std::vector<std::string>{std::string("Settings.ini update error: ") + param.error});
    } else {
        EXPECT_TRUE(errors.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsMerge, ::testing::ValuesIn(mergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SettingsMergeFile = TemporaryWorkingDirectory;

// Each dotted name is skipped with one warning, in file order, and does not fail the merge.
TEST_F(SettingsMergeFile, DottedNamesAreReportedAsSkipped)
{
    Write("Settings.ini", "[AUS]\nport=1\n");
    Write("SettingsUpdate.ini", "[AUS.x]\nport=2\n[AUS]\nsub.port=3\n");
    Settings::ApplyPendingUpdate([] {});
    EXPECT_EQ(Messages(base::LogLevel::Warn, base::LogCategory::Application),
              (std::vector<std::string>{
                  "Settings.ini update: section [AUS.x] skipped, a point in a name is ambiguous",
                  "Settings.ini update: key sub.port in [AUS] skipped, a point in a name is ambiguous"}));
}

TEST_F(SettingsMergeFile, FailedWriteLeavesSettingsUntouched)
{
    const std::string original = "[AUS]\nport=1\n";
    Write("Settings.ini", original);
    Write("SettingsUpdate.ini", "[AUS]\nport=2\n");
    // The temporary file's name is taken by a directory, so it cannot be created.
    boost::filesystem::create_directory("Settings.ini.$$$");
    int restarts = 0;
    try {
        Settings::ApplyPendingUpdate([&restarts] { ++restarts; });
        FAIL() << "the merge wrote through a directory";
    } catch (const std::system_error& error) {
        // rfind at position 0 can only match at the start, so this is a prefix test that leaves
        // the system's reason text free.
        EXPECT_EQ(std::string(error.what()).rfind("create Settings.ini.$$$: ", 0), 0u) << error.what();
    }
    // The failure comes before the rewrite, so no restart is asked for and the original bytes
    // remain.
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(Read("Settings.ini"), original);
}

TEST_F(SettingsMergeFile, RewriteKeepsPermissions)
{
    namespace fs = boost::filesystem;
    Write("Settings.ini", "[Client]\nmute=0\n");
    Write("SettingsUpdate.ini", "[Client]\nmute=1\n");
    // Owner read-write plus group read, a mode unlike the usual default, so a rewrite that left
    // the default mode would show up.
    fs::permissions("Settings.ini", fs::owner_read | fs::owner_write | fs::group_read);
    Settings::ApplyPendingUpdate([] {});
    EXPECT_EQ(fs::status("Settings.ini").permissions(), fs::owner_read | fs::owner_write | fs::group_read);
}

// The rewritten file, with its line ends, reads back as what was written.
TEST_F(SettingsMergeFile, MergingItsOwnOutputAgainChangesNothing)
{
    Write("Settings.ini", "[AUS]\nhost=a\nport=1\n");
    Write("SettingsUpdate.ini", "[AUS]\nport=2\n");
    int restarts = 0;
    // The first merge changes the port and asks for one restart.
    Settings::ApplyPendingUpdate([&restarts] { ++restarts; });
    const auto merged = Read("Settings.ini");
    // Merging the rewritten file again finds no difference, so the count stays at 1 and no bytes
    // change.
    Settings::ApplyPendingUpdate([&restarts] { ++restarts; });
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(Read("Settings.ini"), merged);
    // Load also reads the rewritten file, its line ends included, and sees the merged port.
    EXPECT_EQ(Settings::Load([] {})->AusPort(), "2");
}

TEST_F(SettingsMergeFile, MergedValueIsParsedInTheSameRun)
{
    Write("Settings.ini", "[Client]\nmute=0\n[AUS]\nhost=a\n");
    Write("SettingsUpdate.ini", "[Client]\nmute=1\nbrand=3\n");
    int restarts = 0;
    // Load merges the pending update first and then parses the merged file in the same call.
    const auto settings = Settings::Load([&restarts] { ++restarts; });
    EXPECT_TRUE(settings->Mute());
    EXPECT_EQ(settings->Brand(), 3);
    EXPECT_EQ(settings->AusHost(), "a");
    // Only Client keys changed, so no restart is asked for even though the file was rewritten.
    EXPECT_EQ(restarts, 0);
}

TEST_F(SettingsMergeFile, AnUpdateLeftAloneIsNeitherReadNorMerged)
{
    Write("Settings.ini", "# kept\n[Client]\nmute=0\n[AUS]\nhost=a\n");
    Write("SettingsUpdate.ini", "[AUS]\nhost=elsewhere\n");
    int restarts = 0;
    // With Leave the update is neither merged nor read: the host stays a, and the comment line
    // survives because the file is not rewritten.
    const auto settings = Settings::Load([&restarts] { ++restarts; }, Settings::PendingUpdate::Leave);
    EXPECT_EQ(settings->AusHost(), "a");
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(Read("Settings.ini"), "# kept\n[Client]\nmute=0\n[AUS]\nhost=a\n");
    EXPECT_TRUE(boost::filesystem::exists("SettingsUpdate.ini"));
}

TEST_F(SettingsMergeFile, FailedMergeFailsTheBuildWithoutItsOwnLogLine)
{
    Write("SettingsUpdate.ini", "[AUS]\nport=1\n");
    // With no Settings.ini to merge into, Load lets the merge's ptree_error through.
    EXPECT_THROW((void)Settings::Load([] {}), boost::property_tree::ptree_error);
    EXPECT_EQ(Messages(base::LogLevel::Error, base::LogCategory::Application),
              std::vector<std::string>{"Settings.ini update error: Settings.ini: cannot open file"});
    // The failure is logged once, by the merge, and not a second time as a Settings.ini error.
    EXPECT_TRUE(Messages(base::LogLevel::Error, base::LogCategory::Error).empty());
    // The failed merge must not create Settings.ini.
    EXPECT_FALSE(boost::filesystem::exists("Settings.ini"));
}

} // namespace

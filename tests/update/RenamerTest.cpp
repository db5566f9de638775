/*
 * Tests `Renamer` in two parts. The first checks that `IsTransientRenameError` calls only "held by
 * someone" codes transient: busy files everywhere, plus access, sharing and lock errors on
 * Windows, where the code table differs by platform. The second gives `Renamer` a scripted rename
 * function that returns the listed errors in turn, then either repeats the last one or falls
 * through to `Renamer::SystemRename` on a real file. Each script fixes whether the file moved, how
 * many attempts were made and the error that was thrown with both paths. It also checks that a log
 * line naming the rename exists exactly when there was a retry.
 */
#include "update/Renamer.hpp"

#include "support/Files.hpp"
#include "support/LogCapture.hpp"

#include "base/Log.hpp"
#include <boost/filesystem/operations.hpp>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

boost::system::error_code Errno(int value)
{
    // Using `generic_category` makes the values compare as errno codes, matching what the
    // classifier and the thrown error carry.
    return {value, boost::system::generic_category()};
}

struct Classified
{
    const char* name;
    boost::system::error_code error;
    bool transient;
};

void PrintTo(const Classified& c, std::ostream* out)
{
    *out << c.name;
}

class TransientRenameError : public ::testing::TestWithParam<Classified>
{
};

TEST_P(TransientRenameError, OnlyAFileHeldBySomeoneElseIsWorthAnotherTry)
{
    EXPECT_EQ(IsTransientRenameError(GetParam().error), GetParam().transient);
}

// Access denied counts as transient on Windows, but `EACCES` and `EPERM` do not count elsewhere.
const Classified Errors[] = {
    {"Busy", Errno(EBUSY), true},
    {"TextFileBusy", Errno(ETXTBSY), true},
    {"Missing", Errno(ENOENT), false},
    {"NoRoom", Errno(ENOSPC), false},
    {"OtherVolume", Errno(EXDEV), false},
#if defined(_WIN32)
    {"AccessDenied", {5, boost::system::system_category()}, true},
    {"SharingViolation", {32, boost::system::system_category()}, true},
    {"LockViolation", {33, boost::system::system_category()}, true},
    {"PathNotFound", {3, boost::system::system_category()}, false},
    {"DiskFull", {112, boost::system::system_category()}, false},
#else
    {"PermissionDenied", Errno(EACCES), false},
    {"NotPermitted", Errno(EPERM), false},
#endif
};

// Each `name` becomes the test's name, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Renamer, TransientRenameError, ::testing::ValuesIn(Errors),
                         [](const ::testing::TestParamInfo<Classified>& info) { return info.param.name; });

// A rename that fails with the given errors in turn (a negative count repeats
// the last one for ever), then goes through on the real file system.
struct Script
{
    const char* name;
    std::vector<int> failures;
    bool forEver;
    bool renamed;
    int attempts; // 0: more than two, however many the time allowed gives
};

void PrintTo(const Script& s, std::ostream* out)
{
    *out << s.name;
}

// `Short.allowed` is read back below as the least time that a run which never succeeds has to
// take.
const Renamer::Patience Short{1ms, 8ms, 150ms};

class RenameAttempts : public ::testing::TestWithParam<Script>
{
protected:
    // Matches `text` anywhere inside any captured message, not only a whole line.
    bool Logged(const std::string& text) const
    {
        for (const auto& line : log.Messages()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testsupport::TempFolder tree;
    testsupport::LogCapture log;
};

TEST_P(RenameAttempts, TransientFailuresAreTriedAgainWithinTheTimeAllowed)
{
    const Script& script = GetParam();
    const fs::path from = tree.Write("held.dat", "contents");
    const fs::path to = tree.Path() / "held.dat.$$$";
    int attempts = 0;
    const Renamer renamer(
        [&](const fs::path& a, const fs::path& b) {
            // The post-increment counts every call, including the final real rename, and the
            // pre-increment value picks the scripted failure.
            const auto index = static_cast<std::size_t>(attempts++);
            if (index < script.failures.size()) {
                return Errno(script.failures[index]);
            }
            if (script.forEver) {
                // For "BusyForEverGivesUp" every call returns `EBUSY`, so only `Renamer`'s time
                // limit ends the run.
                return Errno(script.failures.back());
            }
            // Once the scripted failures are used up, the real file is moved.
            return Renamer::SystemRename(a, b);
        },
        Short);

    const auto started = std::chrono::steady_clock::now();
    std::optional<fs::filesystem_error> failure;
    try {
        renamer.Rename(from, to);
    } catch (const fs::filesystem_error& error) {
        failure = error;
    }
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(fs::exists(to), script.renamed);
    EXPECT_EQ(fs::exists(from), !script.renamed);
    if (script.attempts != 0) {
        EXPECT_EQ(attempts, script.attempts);
    } else {
        // The retry count of a run that never succeeds depends on timing, so only "more than two"
        // and the elapsed time are fixed.
        EXPECT_GT(attempts, 2);
        EXPECT_GE(took, Short.allowed);
    }
    if (script.renamed) {
        EXPECT_FALSE(failure);
    } else {
        ASSERT_TRUE(failure);
        // The thrown code is the last failure, e.g. `ENOENT` on the second attempt for
        // "BusyThenMissingGivesUp".
        EXPECT_EQ(failure->code(), Errno(script.failures.back()));
        EXPECT_EQ(failure->path1(), from);
        EXPECT_EQ(failure->path2(), to);
    }
    // Every retry is on record, naming the file.
    const bool retried = attempts > 1;
    // "MissingFailsAtOnce" makes one attempt and logs nothing, while "BusyThenMissingGivesUp"
    // makes two and logs the retry.
    EXPECT_EQ(Logged("rename " + from.string() + " to " + to.string()), retried);
}

// `EBUSY` twice then success takes three calls, two failures and the real rename.
const Script Scripts[] = {
    {"GoesThroughAtOnce", {}, false, true, 1},
    {"BusyTwiceThenThrough", {EBUSY, EBUSY}, false, true, 3},
    {"TextFileBusyOnceThenThrough", {ETXTBSY}, false, true, 2},
    {"MissingFailsAtOnce", {ENOENT}, false, false, 1},
    {"BusyThenMissingGivesUp", {EBUSY, ENOENT}, false, false, 2},
    {"BusyForEverGivesUp", {EBUSY}, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Renamer, RenameAttempts, ::testing::ValuesIn(Scripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

} // namespace

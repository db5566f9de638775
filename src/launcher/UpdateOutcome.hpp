#pragma once

#include <cstddef>

namespace launcher {

// The three texts the update worker shows when the sequence stops.
inline constexpr const char* MessageError = "An error has occurred";
inline constexpr const char* MessageNoConnection = "Couldn't connect to the auto-update server";
inline constexpr const char* MessageReinstall = "Something went wrong. Please reinstall application";

// How one run of the update sequence ends.
enum class UpdateOutcome
{
    UpToDate,
    Installed,
    // Update.db cannot be written, after the check or after the install.
    CacheNotSaved,
    SettingsUnreadable,
    NoConnection,
    // A reply of another kind or without the reply flag.
    ListUnexpected,
    // A list naming a file outside the installation, or one that fails the
    // release checks of a launcher with pinned keys.
    ListRefused,
    // A download, the check of the downloads, or moving a file that is not
    // required aside failed.
    DownloadFailed,
    // The install failed and was undone: the previous version is whole.
    InstallUndone,
    // Anything else that failed in the steps: the sweep, the list exchange,
    // an install that could not be undone.
    StepFailed,
};

// What happens after the sequence: the game shell starts and the window
// closes, or the window keeps the message until the user closes it.
enum class HandOver
{
    StartGame,
    KeepWindow,
};

struct OutcomeRow
{
    UpdateOutcome outcome;
    const char* name;
    // Shown for the message wait; none: no message and no wait.
    const char* message;
    HandOver handOver;
};

// The row of an outcome in the one table of them.
const OutcomeRow& RowOf(UpdateOutcome outcome);
// The outcome's name, for logs and test output.
const char* NameOf(UpdateOutcome outcome);

} // namespace launcher

/*
 * Holds one table row per update outcome, giving its name, the message to show and what follows
 * the update. RowOf indexes the table directly by the outcome's value.
 */
#include "launcher/UpdateOutcome.hpp"

#include <array>

namespace launcher {

namespace {

// Sized by the last enumerator plus one. A row left out is zero-filled as UpToDate at a nonzero
// index, which makes InEnumOrder fail.
constexpr std::array<OutcomeRow, static_cast<std::size_t>(UpdateOutcome::StepFailed) + 1> Outcomes{{
    {UpdateOutcome::UpToDate, "UpToDate", nullptr, HandOver::StartGame},
    {UpdateOutcome::Installed, "Installed", nullptr, HandOver::StartGame},
    {UpdateOutcome::CacheNotSaved, "CacheNotSaved", MessageError, HandOver::StartGame},
    {UpdateOutcome::SettingsUnreadable, "SettingsUnreadable", MessageReinstall, HandOver::KeepWindow},
    {UpdateOutcome::NoConnection, "NoConnection", MessageNoConnection, HandOver::StartGame},
    {UpdateOutcome::ListUnexpected, "ListUnexpected", MessageError, HandOver::StartGame},
    {UpdateOutcome::ListRefused, "ListRefused", MessageError, HandOver::StartGame},
    {UpdateOutcome::DownloadFailed, "DownloadFailed", MessageError, HandOver::StartGame},
    {UpdateOutcome::InstallUndone, "InstallUndone", MessageError, HandOver::StartGame},
    {UpdateOutcome::StepFailed, "StepFailed", MessageError, HandOver::KeepWindow},
}};

constexpr bool InEnumOrder()
{
    for (std::size_t i = 0; i < Outcomes.size(); ++i) {
        if (static_cast<std::size_t>(Outcomes[i].outcome) != i) {
            return false;
        }
    }
    return true;
}
static_assert(InEnumOrder(), "the table is looked up by the outcome's value");

} // namespace

const OutcomeRow& RowOf(UpdateOutcome outcome)
{
    // There is no bounds check: the argument must be one of the enum's values.
    return Outcomes[static_cast<std::size_t>(outcome)];
}

const char* NameOf(UpdateOutcome outcome)
{
    return RowOf(outcome).name;
}

} // namespace launcher

/*
 * Implements the release checks of a launcher with pinned keys. Accept reads the extension block
 * that follows the file list and loads the installation's record. It then checks the signed
 * statement against the canonical list, the pinned keys, the last recorded release number and the
 * clock. An accepted statement and its number stay in the guard until RecordInstalled writes them
 * as the record after the install, or when nothing needs installing. SettingsUpdate separately
 * decides whether SettingsUpdate.ini may be merged. Without keys, Accept returns true and the
 * other two methods change nothing.
 */
#include "launcher/ReleaseGuard.hpp"

#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "release/ReleaseCheck.hpp"
#include "release/ReleaseRecord.hpp"
#include "update/FileList.hpp"

#include <SDL_log.h>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <system_error>

namespace launcher {

namespace fs = boost::filesystem;

namespace {

constexpr const char* SettingsUpdateFileName = "SettingsUpdate.ini";

// The statement record of the reply's extension block; none when there is no
// block, no such record or a malformed block.
const std::vector<std::uint8_t>* StatementIn(const network::protocol::ExtensionBlock& block)
{
    return block.Find(network::protocol::ExtensionType::ReleaseStatement);
}

} // namespace

std::uint64_t SecondsNow()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

ReleaseGuard::ReleaseGuard(fs::path root, std::vector<release::PublicKey> keys,
                           std::function<std::uint64_t()> now)
    : root(std::move(root)), keys(std::move(keys)), now(std::move(now))
{
}

Settings::PendingUpdate ReleaseGuard::SettingsUpdate(const fs::path& workingDirectory) const
{
    boost::system::error_code error;
    // No file means nothing to guard; an error while checking for the file also counts as no file,
    // so the settings merge as usual.
    if (!Active() || !fs::exists(workingDirectory / SettingsUpdateFileName, error)) {
        return Settings::PendingUpdate::Merge;
    }
    const release::RecordRead record = release::ReadRecord(root, keys);
    // The file's name as a list holds it: the working directory is one level below the root.
    const std::string name = workingDirectory.filename().string() + '\\' + SettingsUpdateFileName;
    // Merged only when a record was read and the release it holds lists the file with its current
    // contents; a lost or unreadable record leaves the file unmerged.
    if (record.installed && release::SignedAsItIs(*record.installed, root, name)) {
        return Settings::PendingUpdate::Merge;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "%s is not merged: %s", SettingsUpdateFileName,
                record.installed ? "the installed release did not sign it as it is" : record.problem.c_str());
    return Settings::PendingUpdate::Leave;
}

bool ReleaseGuard::Accept(const FileList& received, network::protocol::IPacket& reply)
{
    if (!Active()) {
        return true;
    }
    network::protocol::ExtensionBlock block;
    try {
        block = network::protocol::ReadExtensions(reply);
    } catch (const network::protocol::IO_Error&) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Release check failed: a malformed extension block");
        return false;
    }
    // The record is read again on each call, so the number it holds is the one on disk now.
    const release::RecordRead record = release::ReadRecord(root, keys);
    if (record.installed) {
        // Kept so that RecordInstalled can skip rewriting a record that already holds this
        // release.
        recordedNumber = record.installed->statement.number;
    } else {
        // Not silent: a lost record cannot say which release came last.
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Release check: no record of the last installed release (%s); its number is not checked",
                    record.problem.c_str());
    }
    release::CheckContext context;
    context.pinnedKeys = keys;
    // Empty when no record was read, so the release number check has nothing to compare against.
    context.lastInstalled = recordedNumber;
    context.now = now();
    const std::vector<std::uint8_t>* statement = StatementIn(block);
    const release::CheckResult result =
        release::CheckRelease(statement, release::CanonicalFiles(received.Entries()), context);
    if (!result.accepted) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Release check failed: %s", result.reason.c_str());
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Release %llu is signed by a pinned key",
                static_cast<unsigned long long>(result.accepted->statement.number));
    // The statement's bytes are kept as they arrived, for the record.
    accepted = *statement;
    acceptedNumber = result.accepted->statement.number;
    return true;
}

void ReleaseGuard::RecordInstalled() const
{
    // Recorded 7 and accepted 7: nothing is written. Recorded 7 and accepted 8: the record is
    // written. No record and accepted 8: the record is written.
    if (!accepted || (recordedNumber && recordedNumber == acceptedNumber)) {
        return;
    }
    try {
        release::WriteRecord(root, *accepted);
    } catch (const std::system_error& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Could not record the installed release: %s",
                     error.what());
    }
}

} // namespace launcher

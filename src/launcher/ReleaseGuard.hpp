#pragma once

#include "release/ReleaseStatement.hpp"
#include "settings/Settings.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class FileList;

namespace network::protocol {
class IPacket;
}

namespace launcher {

// Seconds since 1970 UTC by the system clock.
std::uint64_t SecondsNow();

// What a launcher with pinned release keys checks before it installs, and what
// it keeps about the release it installed. Without keys it checks nothing and
// keeps nothing, so such a launcher behaves as launchers always have.
class ReleaseGuard
{
public:
    ReleaseGuard(boost::filesystem::path root, std::vector<release::PublicKey> keys,
                 std::function<std::uint64_t()> now = SecondsNow);

    bool Active() const { return !keys.empty(); }

    // Whether the SettingsUpdate.ini in `workingDirectory` may be merged: with
    // keys, only when the installed release came signed and lists that very
    // file as it is now. Logs why it is left.
    Settings::PendingUpdate SettingsUpdate(const boost::filesystem::path& workingDirectory) const;

    // Checks the list just read from `reply` against the statement in the rest
    // of the reply. Refused: logs which check failed and returns false.
    bool Accept(const FileList& received, network::protocol::IPacket& reply);

    // After the accepted release is installed, or found installed already:
    // keeps its statement as the installation's record. A record that cannot be
    // written is logged; the update itself has succeeded.
    void RecordInstalled() const;

private:
    boost::filesystem::path root;
    std::vector<release::PublicKey> keys;
    std::function<std::uint64_t()> now;
    // The statement of the accepted list, as it arrived.
    std::optional<std::vector<std::uint8_t>> accepted;
    std::optional<std::uint64_t> acceptedNumber;
    std::optional<std::uint64_t> recordedNumber;
};

} // namespace launcher

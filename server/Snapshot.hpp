#pragma once

#include "Network/Protocol/Packet.hpp"
#include "aus/Version.hpp"
#include "release/ReleaseStatement.hpp"
#include "update/FileEntry.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace aus::server {

// One published state of the deployment: its file list, the canonical directory
// the files are read from, and the file-list reply encoded once for every client.
// Immutable once taken; sessions hold it while they use it, so a transfer that
// began before a new snapshot finishes from the old directory.
class Snapshot
{
public:
    // Resolves `deploymentDir` (often a symlink) to its target, lists it with the
    // launcher's own file-list code, reusing the digests of unchanged files from
    // the target's Update.db, and refreshes that cache when it can. Throws on a
    // directory that cannot be listed, and StatementMismatch when the directory
    // holds a release statement that it does not match; the statement travels
    // in the reply's extension block.
    static std::shared_ptr<const Snapshot> Take(const std::string& deploymentDir);

    const boost::filesystem::path& Directory() const { return directory; }
    const std::vector<FileEntry>& Entries() const { return entries; }
    // The entry with the index the clients name it by; null when there is none.
    const FileEntry* Find(std::uint16_t index) const;
    // The complete file-list reply packet, shared by every send.
    const std::shared_ptr<const network::protocol::Buffer>& ListReply() const { return listReply; }
    const aus::Version& DeploymentVersion() const { return version; }
    // The signed release this snapshot serves; none for a deployment without a statement.
    const std::optional<release::ReleaseStatement>& Release() const { return release; }
    std::uint64_t TotalBytes() const { return totalBytes; }
    // How many files were hashed because the cache had no current digest for them.
    std::size_t FilesHashed() const { return filesHashed; }
    std::chrono::steady_clock::duration TimeTaken() const { return timeTaken; }

private:
    Snapshot() = default;

    boost::filesystem::path directory;
    std::vector<FileEntry> entries;
    std::vector<const FileEntry*> byIndex;
    std::shared_ptr<const network::protocol::Buffer> listReply;
    aus::Version version;
    std::optional<release::ReleaseStatement> release;
    std::uint64_t totalBytes = 0;
    std::size_t filesHashed = 0;
    std::chrono::steady_clock::duration timeTaken{};
};

} // namespace aus::server

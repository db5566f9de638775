#pragma once

#include "BlockDigestCache.hpp"
#include "CacheUpdate.hpp"
#include "ComputedBlockDigests.hpp"
#include "FileDescriptor.hpp"
#include "NameEncoding.hpp"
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

// Whether a snapshot reads the deployment's release statement: serving checks
// it and sends it; --check reads it on its own to say everything wrong with it.
enum class StatementUse
{
    Serve,
    Ignore,
};

// Whether the file-list reply offers block digests to launchers that read its
// extension block.
enum class BlockDigestService
{
    Offered,
    NotOffered,
};

// One published state of the deployment: its file list, the canonical directory
// the files are read from, and the file-list reply encoded once for every client.
// Immutable once taken; sessions hold it while they use it, so a transfer that
// began before a new snapshot finishes from the old directory.
class Snapshot
{
public:
    // Resolves `deploymentDir` (often a symlink) to its target, lists it with the
    // launcher's own file-list code, reusing the digests of unchanged files from
    // the target's Update.db, and refreshes that cache when it can and may.
    // Files no terminal could use are left out (LeftOut says which and why);
    // names are written as `names` says. Throws on a directory that cannot be
    // listed, and StatementMismatch when the directory holds a release
    // statement that the files served do not match; the statement travels in
    // the reply's extension block. StatementUse::Ignore leaves it unread.
    static std::shared_ptr<const Snapshot>
    Take(const std::string& deploymentDir, const NameEncoding& names = NameEncoding(),
         CacheUpdate cache = CacheUpdate::Write, StatementUse statements = StatementUse::Serve,
         BlockDigestService blockDigests = BlockDigestService::Offered);

    const boost::filesystem::path& Directory() const { return directory; }
    const std::vector<FileEntry>& Entries() const { return entries; }
    // The entry with the index the clients name it by; null when there is none.
    const FileEntry* Find(std::uint16_t index) const;
    // Opens an entry of Entries() for reading, following no link (-1 and errno
    // when that fails).
    FileDescriptor OpenFile(const FileEntry& entry) const;
    // One line per file left out: the name as stored, quoted, and why.
    const std::vector<std::string>& LeftOut() const { return leftOut; }
    // The complete file-list reply packet, shared by every send.
    const std::shared_ptr<const network::protocol::Buffer>& ListReply() const { return listReply; }
    const aus::Version& DeploymentVersion() const { return version; }
    // The signed release this snapshot serves; none for a deployment without a statement.
    const std::optional<release::ReleaseStatement>& Release() const { return release; }
    // Whether block-digest requests are answered.
    bool OffersBlockDigests() const { return blockDigests == BlockDigestService::Offered; }
    // The stored block digests of the large files; null when no file is large enough.
    const BlockDigestCache* BlockDigests() const { return blockCache.get(); }
    // The block digests hashed while serving, for the files BlockDigests() lacks.
    ComputedBlockDigests& Computed() const { return *computed; }
    // The position of an entry of Entries().
    std::size_t PositionOf(const FileEntry& entry) const
    {
        return static_cast<std::size_t>(&entry - entries.data());
    }
    std::uint64_t TotalBytes() const { return totalBytes; }
    // How many files were hashed because the cache had no current digest for them.
    std::size_t FilesHashed() const { return filesHashed; }
    std::chrono::steady_clock::duration TimeTaken() const { return timeTaken; }

private:
    Snapshot() = default;

    boost::filesystem::path directory;
    // Held open, so that files are opened below the directory that was listed.
    FileDescriptor directoryFile{-1};
    std::vector<FileEntry> entries;
    // Where each entry is read from below the directory, by position.
    std::vector<std::string> paths;
    std::vector<std::string> leftOut;
    std::vector<const FileEntry*> byIndex;
    std::shared_ptr<const network::protocol::Buffer> listReply;
    aus::Version version;
    std::optional<release::ReleaseStatement> release;
    BlockDigestService blockDigests = BlockDigestService::NotOffered;
    std::unique_ptr<const BlockDigestCache> blockCache;
    std::unique_ptr<ComputedBlockDigests> computed;
    std::uint64_t totalBytes = 0;
    std::size_t filesHashed = 0;
    std::chrono::steady_clock::duration timeTaken{};
};

} // namespace aus::server

#include "Snapshot.hpp"

#include "BlockDigestReply.hpp"
#include "Log.hpp"
#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "ServedFiles.hpp"
#include "StatementCheck.hpp"
#include "update/FileList.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <tuple>

namespace aus::server {

namespace {

// The block digests hashed while serving that a snapshot keeps: 64 MiB hold
// the digests of 16 GiB of files.
constexpr std::size_t ComputedBlockDigestsHeld = 64u << 20;

// Requests a launcher may send ahead on one connection.
constexpr std::uint16_t RequestsAheadServed = 16;

bool SameRecord(const FileEntry& a, const FileEntry& b)
{
    return std::tie(a.index, a.name, a.size, a.writeTime, a.digest, a.required) ==
           std::tie(b.index, b.name, b.size, b.writeTime, b.digest, b.required);
}

} // namespace

std::shared_ptr<const Snapshot> Snapshot::Take(const std::string& deploymentDir, const NameEncoding& names,
                                               CacheUpdate cache, StatementUse statements,
                                               BlockDigestService blockDigests)
{
    const auto started = std::chrono::steady_clock::now();
    // Resolved now, so that switching the symlink later does not move this
    // snapshot's files under it.
    const boost::filesystem::path directory = boost::filesystem::canonical(deploymentDir);
    FileDescriptor directoryFile(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFile.Get() < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + directory.string());
    }

    FileList cached(directory.string());
    if (!cached.ReadCache()) {
        // The records before a damaged part are not trusted either.
        cached.Assign({});
    }
    FileList list(directory.string());
    std::shared_ptr<Snapshot> snapshot(new Snapshot());
    snapshot->filesHashed = list.Rebuild(cached);
    // A racy record hashed again is written again, so that the cache's newer
    // write time lets the next snapshot trust it.
    const bool cacheCurrent =
        snapshot->filesHashed == 0 && list.Entries().size() == cached.Entries().size() &&
        std::equal(list.Entries().begin(), list.Entries().end(), cached.Entries().begin(), SameRecord);
    // A read-only deployment still serves; it only hashes again at the next start.
    if (cache == CacheUpdate::Write && !cacheCurrent && !list.Save()) {
        Log("snapshot " + directory.string() + ": cannot write " + (directory / "Update.db").string() +
            "; the next snapshot hashes the changed files again");
    }

    // Not held beside the list served: it is another copy of every record.
    cached.Assign({});

    // The cache keeps every file; only the list served leaves some out.
    ServedFiles served = SelectServed(directory, list.TakeEntries(), names);
    std::vector<FileEntry> entries;
    entries.reserve(served.files.size());
    snapshot->paths.reserve(served.files.size());
    for (ServedFile& file : served.files) {
        entries.push_back(std::move(file.entry));
        snapshot->paths.push_back(std::move(file.path));
    }
    list.Assign(std::move(entries));
    snapshot->leftOut = std::move(served.leftOut);

    // Before anything is published: a release that does not match what the
    // operator signed (half copied, edited since) must never be served. What
    // launchers get is the list served, so that is what must match.
    std::optional<CheckedStatement> statement;
    if (statements == StatementUse::Serve) {
        try {
            statement = CheckStatement(directory, release::CanonicalFiles(list.Entries()));
        } catch (const StatementMismatch& mismatch) {
            if (names.AsStored()) {
                throw;
            }
            // The likely cause: names signed as stored, served converted.
            throw StatementMismatch(std::string(mismatch.what()) + " (names go out in " + names.CodePage() +
                                    "; sign with aus-release sign --name-encoding " + names.CodePage() + ")");
        }
    }

    network::protocol::OPacket reply(true, aus::PacketKind::FileList);
    reply << list;
    network::protocol::ExtensionBlock extensions;
    if (statement) {
        extensions.Add(network::protocol::ExtensionType::ReleaseStatement, statement->bytes);
        snapshot->release = std::move(statement->decoded.statement);
    }
    if (blockDigests == BlockDigestService::Offered) {
        extensions.Add(network::protocol::ExtensionType::BlockDigestOffer,
                       network::protocol::EncodeBlockDigestOffer(ServedBlockDigests));
    }
    // A session reads whatever requests are waiting and answers them in turn.
    extensions.Add(network::protocol::ExtensionType::RequestsAhead,
                   network::protocol::EncodeRequestsAhead(RequestsAheadServed));
    reply << extensions;
    snapshot->blockDigests = blockDigests;
    snapshot->listReply = reply.Finish();

    snapshot->directory = directory;
    snapshot->directoryFile = std::move(directoryFile);
    snapshot->version = list.GetVersion();
    snapshot->entries = list.TakeEntries();
    for (const FileEntry& entry : snapshot->entries) {
        snapshot->totalBytes += entry.size;
        if (snapshot->byIndex.size() <= entry.index) {
            snapshot->byIndex.resize(std::size_t{entry.index} + 1, nullptr);
        }
        if (snapshot->byIndex[entry.index] == nullptr) {
            snapshot->byIndex[entry.index] = &entry;
        }
    }
    if (blockDigests == BlockDigestService::Offered) {
        const Snapshot& taken = *snapshot;
        snapshot->blockCache = BlockDigestCache::Open(
            snapshot->directoryFile.Get(), snapshot->entries,
            [&taken](const FileEntry& entry) { return taken.OpenFile(entry); }, cache,
            ServedBlockDigests.blockSize, "snapshot " + directory.string());
    }
    snapshot->computed = std::make_unique<ComputedBlockDigests>(ComputedBlockDigestsHeld);
    snapshot->timeTaken = std::chrono::steady_clock::now() - started;
    return snapshot;
}

const FileEntry* Snapshot::Find(std::uint16_t index) const
{
    return index < byIndex.size() ? byIndex[index] : nullptr;
}

FileDescriptor Snapshot::OpenFile(const FileEntry& entry) const
{
    return OpenBeneath(directoryFile.Get(), paths[PositionOf(entry)]);
}

} // namespace aus::server

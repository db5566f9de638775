/*
 * Finds, for each listed file, where its block digests lie in "UpdateBlocks.db", and serves those
 * digests back. Open reads the stored cache and checks every record in parallel. If a listed large
 * file is missing or a record is damaged, and writing is allowed, it builds a new cache in a
 * locked temporary file. It copies digests that still hold, hashes the rest from the files, and
 * renames the temporary over the cache. If that does not succeed, it keeps what the stored cache
 * held. Read then maps an entry position and a block range to digests read from the kept
 * descriptor.
 */
#include "BlockDigestCache.hpp"

#include "BlockCacheIndex.hpp"
#include "Log.hpp"
#include "Network/Protocol/LittleEndian.hpp"
#include "base/BlockChecksum.hpp"
#include "base/ParallelFor.hpp"
#include "base/Sha256.hpp"
#include "update/RootFiles.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace aus::server {

namespace {

using network::protocol::BlockDigest;
using network::protocol::BlockDigestSize;

// A file as the cache knows it: its SHA-256 and size.
using FileKey = std::pair<std::array<std::uint8_t, 32>, std::uint64_t>;

// Digests are read and written this many bytes of file at a time.
constexpr std::size_t HashReadSize = 1u << 20;

// Only files above CachedBlockDigestsAbove with a 32-byte digest get a key. Every other entry
// stays NotCached.
std::optional<FileKey> KeyOf(const FileEntry& entry)
{
    if (entry.size <= CachedBlockDigestsAbove || entry.digest.size() != 32) {
        return std::nullopt;
    }
    FileKey key;
    std::copy(entry.digest.begin(), entry.digest.end(), key.first.begin());
    key.second = entry.size;
    return key;
}

// The stored cache and where it keeps each file's digests.
struct StoredCache
{
    // Stays -1 unless the header and all records were read.
    FileDescriptor file{-1};
    // Holds only records whose check held.
    std::map<FileKey, std::uint64_t> offsets;
    // Why a cache that is there cannot be read at all; empty when it can or
    // there is none.
    std::string unusable;
    // Whether that is an earlier version of this server's, not damage.
    bool otherVersion = false;
    // The files whose stored digests are not the bytes their record checks.
    std::vector<FileKey> damaged;
};

std::array<std::uint8_t, 32> CheckOf(base::Sha256& hash)
{
    const std::vector<std::uint8_t> digest = hash.Final();
    std::array<std::uint8_t, 32> check{};
    std::copy_n(digest.begin(), check.size(), check.begin());
    return check;
}

// Whether the record's digests, read from `file`, are the bytes its check names.
bool RecordHolds(int file, const BlockCacheRecord& record, std::uint32_t blockSize)
{
    const std::uint64_t length = BlockCacheDataSize(record.size, blockSize);
    // The buffer holds at most HashReadSize bytes, so 1.5 MiB of digests is read as 1 MiB and then
    // 0.5 MiB. For a length of 0 the loop is skipped and the check is compared with the hash of no
    // bytes.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, HashReadSize)));
    base::Sha256 hash;
    for (std::uint64_t done = 0; done < length;) {
        const auto part = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done)));
        if (!ReadFullyAt(file, part, record.offset + done)) {
            return false;
        }
        hash.Update(part.data(), part.size());
        done += part.size();
    }
    return CheckOf(hash) == record.check;
}

StoredCache ReadStored(int directory, std::uint32_t blockSize)
{
    StoredCache stored;
    // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps a FIFO from blocking the open. The fstat
    // below then refuses anything that is not a regular file.
    FileDescriptor file(
        ::openat(directory, BlockCacheFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        // A missing cache is not damage: unusable stays empty.
        if (errno != ENOENT) {
            stored.unusable = std::string("cannot be opened: ") + std::strerror(errno);
        }
        return stored;
    }
    struct stat status
    {
    };
    std::array<std::uint8_t, BlockCacheHeaderSize> header{};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        stored.unusable = "is no regular file";
        return stored;
    }
    if (!ReadFullyAt(file.Get(), header, 0)) {
        stored.unusable = "is cut in its header";
        return stored;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    std::uint32_t count = 0;
    auto index = DecodeBlockCacheHeader(header, count);
    if (!index) {
        // A cache of another version is logged, but Open does not count it as damage.
        stored.otherVersion = IsOtherBlockCacheVersion(header);
        stored.unusable = stored.otherVersion ? "is of another version" : "has no header of this server's";
        return stored;
    }
    if (index->blockSize != blockSize) {
        stored.otherVersion = true;
        stored.unusable = "holds blocks of another size";
        return stored;
    }
    // The count is checked against the file's size before anything is allocated for it.
    std::vector<std::uint8_t> records;
    // For a count of 2^32 - 1 in a small file, the buffer stays empty, the size test below fails,
    // and roughly 343 GB is never allocated.
    if (BlockCacheHeaderSize + std::uint64_t{count} * BlockCacheRecordSize <= fileSize) {
        records.resize(std::size_t{count} * BlockCacheRecordSize);
    }
    if (records.size() != std::size_t{count} * BlockCacheRecordSize ||
        !ReadFullyAt(file.Get(), records, BlockCacheHeaderSize) ||
        !DecodeBlockCacheRecords(records, count, fileSize, *index)) {
        stored.unusable = "is cut or has records outside it";
        return stored;
    }
    // Every record is checked before any is served: a damaged one would
    // otherwise fail every launcher that builds on it, silently.
    std::vector<char> holds(index->records.size(), 0);
    // Each worker writes only its own holds[i]. A vector<char> is used rather than vector<bool>,
    // because vector<bool> packs elements into shared bits.
    base::ParallelFor(index->records.size(), [&](std::size_t i) {
        holds[i] = RecordHolds(file.Get(), index->records[i], blockSize);
    });
    for (std::size_t i = 0; i < index->records.size(); ++i) {
        const BlockCacheRecord& record = index->records[i];
        if (holds[i]) {
            // emplace keeps the first record for a key that appears twice.
            stored.offsets.emplace(FileKey{record.digest, record.size}, record.offset);
        } else {
            stored.damaged.push_back(FileKey{record.digest, record.size});
        }
    }
    stored.file = std::move(file);
    return stored;
}

// Device, inode, size, mtime and ctime are compared to the nanosecond, so a write to the file or
// its replacement during hashing shows up.
bool SameState(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the entry's file and writes its block digests at `offset` of `cache`.
// False when the file is not the listed one or changes while it is read.
bool HashInto(int cache, BlockCacheRecord& record, const FileEntry& entry,
              const BlockDigestCache::FileOpener& openFile, std::uint32_t blockSize)
{
    const std::uint64_t offset = record.offset;
    base::Sha256 check;
    const FileDescriptor file = openFile(entry);
    struct stat before
    {
    };
    // The file must be regular, have the listed size, and have the listed writeTime in whole
    // seconds of mtime.
    if (file.Get() < 0 || ::fstat(file.Get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) != entry.size ||
        static_cast<std::int64_t>(before.st_mtim.tv_sec) != entry.writeTime) {
        return false;
    }
    // For blockSize 4096, each read covers 256 blocks (1 MiB). A block size above HashReadSize
    // still reads one block at a time.
    const std::size_t blocksPerRead = std::max<std::size_t>(1, HashReadSize / blockSize);
    std::vector<std::uint8_t> bytes(blocksPerRead * blockSize);
    std::vector<std::uint8_t> digests(blocksPerRead * BlockDigestSize);
    for (std::uint64_t at = 0; at < entry.size; at += bytes.size()) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), entry.size - at));
        if (!ReadFullyAt(file.Get(), std::span(bytes).first(length), at)) {
            return false;
        }
        std::size_t written = 0;
        // Each read except the last is a whole number of blocks, so only the file's last block can
        // be short.
        for (std::size_t block = 0; block < length; block += blockSize) {
            const auto one = std::span<const std::uint8_t>(bytes).subspan(
                block, std::min<std::size_t>(blockSize, length - block));
            const auto out = std::span(digests).subspan(written, BlockDigestSize);
            network::protocol::StoreLittleEndian(out, base::WeakChecksum(one));
            const auto strong = base::StrongChecksum(one);
            std::copy(strong.begin(), strong.end(), out.begin() + 4);
            written += BlockDigestSize;
        }
        // at is always a multiple of bytes.size() and hence of blockSize, so at / blockSize is the
        // first block's index.
        if (!WriteFullyAt(cache, std::span(digests).first(written),
                          offset + at / blockSize * BlockDigestSize)) {
            return false;
        }
        // The check covers the digests in file order, which is the order RecordHolds reads them
        // back.
        check.Update(digests.data(), written);
    }
    record.check = CheckOf(check);
    struct stat after
    {
    };
    // The digests are refused if the file changed while it was read.
    return ::fstat(file.Get(), &after) == 0 && SameState(before, after);
}

// Copies a record's digests; its check is taken again from the bytes copied.
bool CopyInto(int cache, BlockCacheRecord& record, int from, std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t to = record.offset;
    base::Sha256 check;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, HashReadSize)));
    for (std::uint64_t done = 0; done < length;) {
        const auto part = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done)));
        if (!ReadFullyAt(from, part, offset + done) || !WriteFullyAt(cache, part, to + done)) {
            return false;
        }
        check.Update(part.data(), part.size());
        done += part.size();
    }
    record.check = CheckOf(check);
    return true;
}

// The temporary file, opened for this server alone: another server taking a
// snapshot of the same deployment holds its lock, or has already renamed it.
FileDescriptor OpenTemporary(int directory)
{
    FileDescriptor temp(
        ::openat(directory, BlockCacheTempFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat opened
    {
    };
    struct stat named
    {
    };
    // LOCK_NB fails at once if another server holds the lock. Comparing the device and inode of
    // the descriptor with those of the name ensures the locked file is still the one under that
    // name. Truncation happens only after both checks pass.
    if (temp.Get() < 0 || ::flock(temp.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(temp.Get(), &opened) != 0 ||
        ::fstatat(directory, BlockCacheTempFileName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || ::ftruncate(temp.Get(), 0) != 0) {
        return FileDescriptor(-1);
    }
    return temp;
}

} // namespace

std::unique_ptr<const BlockDigestCache>
BlockDigestCache::Open(int directory, const std::vector<FileEntry>& entries, const FileOpener& openFile,
                       CacheUpdate cache, std::uint32_t blockSize, const std::string& where)
{
    // Each distinct file once, in the order of the list.
    std::map<FileKey, std::size_t> slotOf;
    // The pointers point into entries. The first entry with a key takes the slot, and later
    // duplicates share it.
    std::vector<const FileEntry*> slots;
    for (const FileEntry& entry : entries) {
        if (const auto key = KeyOf(entry); key && slotOf.emplace(*key, slots.size()).second) {
            slots.push_back(&entry);
        }
    }
    if (slots.empty()) {
        // nullptr means no listed file has cacheable digests.
        return nullptr;
    }
    StoredCache stored = ReadStored(directory, blockSize);
    const std::string remedy =
        cache == CacheUpdate::Write ? "; written anew" : "; its digests are read from the files";
    std::vector<std::string> damage;
    if (!stored.unusable.empty()) {
        const std::string line = std::string(BlockCacheFileName) + " " + stored.unusable;
        Log(where + ": " + line + remedy);
        // A cache of another version is logged but not reported in damage.
        if (!stored.otherVersion) {
            damage.push_back(line);
        }
    }
    for (const FileKey& key : stored.damaged) {
        const auto slot = slotOf.find(key);
        const std::string line =
            std::string(BlockCacheFileName) + ": the block digests of " +
            (slot != slotOf.end() ? slots[slot->second]->name : "a file no longer listed") + " are damaged";
        Log(where + ": " + line + remedy);
        damage.push_back(line);
    }
    // A damaged record goes even when no listed file needs it, so that it is
    // not found and reported again at every snapshot.
    const bool complete = stored.damaged.empty() &&
                          std::all_of(slotOf.begin(), slotOf.end(),
                                      [&](const auto& slot) { return stored.offsets.contains(slot.first); });
    FileDescriptor temp(-1);
    // A new cache is built only when something is missing or damaged and writing is allowed.
    if (!complete && cache == CacheUpdate::Write) {
        temp = OpenTemporary(directory);
    }

    std::map<FileKey, std::uint64_t> offsets;
    std::unique_ptr<BlockDigestCache> result;
    std::size_t hashed = 0;
    if (temp.Get() >= 0) {
        BlockCacheIndex index;
        index.blockSize = blockSize;
        index.records.resize(slots.size());
        // Digests start right after the header and one record per slot. For 3 slots, that is 16 +
        // 240 = 256.
        std::uint64_t next = BlockCacheHeaderSize + slots.size() * BlockCacheRecordSize;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            BlockCacheRecord& record = index.records[i];
            const auto key = *KeyOf(*slots[i]);
            record.digest = key.first;
            record.size = key.second;
            record.offset = next;
            next += BlockCacheDataSize(record.size, blockSize);
        }
        // A vector<char> is used again so that each parallel task writes its own element.
        std::vector<char> written(slots.size(), 0);
        std::vector<char> wasHashed(slots.size(), 0);
        base::ParallelFor(slots.size(), [&](std::size_t i) {
            BlockCacheRecord& record = index.records[i];
            const auto found = stored.offsets.find({record.digest, record.size});
            if (found != stored.offsets.end()) {
                written[i] = CopyInto(temp.Get(), record, stored.file.Get(), found->second,
                                      BlockCacheDataSize(record.size, blockSize));
            } else {
                wasHashed[i] = 1;
                written[i] = HashInto(temp.Get(), record, *slots[i], openFile, blockSize);
            }
        });
        // Counts the attempts to hash from files, whether or not they succeeded.
        hashed = static_cast<std::size_t>(std::count(wasHashed.begin(), wasHashed.end(), 1));
        // Records left unwritten go from the index; their room stays unused.
        std::erase_if(index.records, [&](const BlockCacheRecord& record) {
            return !written[static_cast<std::size_t>(&record - index.records.data())];
        });
        // The index is written last, at offset 0, and synced before the rename, so the name only
        // ever points at a complete file.
        if (WriteFullyAt(temp.Get(), EncodeBlockCacheIndex(index), 0) && ::fsync(temp.Get()) == 0 &&
            ::renameat(directory, BlockCacheTempFileName, directory, BlockCacheFileName) == 0) {
            for (const BlockCacheRecord& record : index.records) {
                offsets.emplace(FileKey{record.digest, record.size}, record.offset);
            }
            // The new file's descriptor serves every Read.
            result.reset(new BlockDigestCache(std::move(temp)));
        }
    }
    if (!result) {
        // What the stored cache holds still serves; the rest is read per reply.
        offsets = std::move(stored.offsets);
        result.reset(new BlockDigestCache(std::move(stored.file)));
        // Reset because the freshly hashed digests were not kept.
        hashed = 0;
    }
    result->filesHashed = hashed;
    result->damage = std::move(damage);
    // The offsets are indexed by position in entries, not by slot, so duplicate files share one
    // offset.
    result->offsets.assign(entries.size(), NotCached);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto key = KeyOf(entries[i])) {
            if (const auto found = offsets.find(*key); found != offsets.end()) {
                result->offsets[i] = found->second;
            }
        }
    }
    return result;
}

std::optional<std::vector<BlockDigest>> BlockDigestCache::Read(std::size_t position, std::uint64_t first,
                                                               std::uint64_t count) const
{
    // nullopt tells the caller to take these digests from the file itself.
    if (position >= offsets.size() || offsets[position] == NotCached) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * BlockDigestSize));
    // first is a block index. For first = 3, reading starts 3 * BlockDigestSize bytes after the
    // file's digests.
    if (!ReadFullyAt(file.Get(), bytes, offsets[position] + first * BlockDigestSize)) {
        return std::nullopt;
    }
    std::vector<BlockDigest> digests(static_cast<std::size_t>(count));
    std::span<const std::uint8_t> in(bytes);
    for (BlockDigest& digest : digests) {
        // Each digest is a little-endian uint32 weak checksum followed by the strong bytes,
        // BlockDigestSize bytes in all.
        digest.weak = network::protocol::LoadLittleEndian<std::uint32_t>(in);
        std::copy_n(in.begin() + 4, digest.strong.size(), digest.strong.begin());
        in = in.subspan(BlockDigestSize);
    }
    return digests;
}

} // namespace aus::server

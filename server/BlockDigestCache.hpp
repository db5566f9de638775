#pragma once

#include "CacheUpdate.hpp"
#include "FileDescriptor.hpp"
#include "Network/Protocol/BlockDigests.hpp"
#include "update/FileEntry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aus::server {

// Files above this size have their block digests cached; a launcher asks for
// no smaller file's, and a small file's are quickly read when it does.
inline constexpr std::uint64_t CachedBlockDigestsAbove = 16 * 1024;

// The block digests of a snapshot's large files, kept on disk in the
// deployment's UpdateBlocks.db (BlockCacheIndex.hpp) and read by offset for
// each reply, so that memory holds eight bytes per file, never the digests.
class BlockDigestCache
{
public:
    // Opens the file for reading an entry of the snapshot; fails like open.
    using FileOpener = std::function<FileDescriptor(const FileEntry&)>;

    // Takes what the deployment's cache holds for `entries` and, when it
    // lacks any and `cache` allows, writes it anew with the missing files'
    // digests read and hashed now (a file changed meanwhile is left out).
    // Files it still lacks are absent from the result; it is null when no
    // entry is large enough to be cached. A stored record is served only when
    // its digests are the bytes its check names; damage is logged with
    // `where` in front and the file it concerns, and is written anew.
    static std::unique_ptr<const BlockDigestCache> Open(int directory, const std::vector<FileEntry>& entries,
                                                        const FileOpener& openFile, CacheUpdate cache,
                                                        std::uint32_t blockSize, const std::string& where);

    // The digests of `count` blocks from `first` of the entry at `position`
    // in the snapshot's entries; nothing when they are not cached or cannot
    // be read. The caller keeps the range within the file.
    std::optional<std::vector<network::protocol::BlockDigest>> Read(std::size_t position, std::uint64_t first,
                                                                    std::uint64_t count) const;
    // How many of the entries' files were hashed for it.
    std::size_t FilesHashed() const { return filesHashed; }
    // What was found damaged in the stored cache, one line each, when it was opened.
    const std::vector<std::string>& Damage() const { return damage; }

private:
    static constexpr std::uint64_t NotCached = ~std::uint64_t{0};

    explicit BlockDigestCache(FileDescriptor file) : file(std::move(file)) {}

    FileDescriptor file;
    // Where each entry's digests start in the file, by position.
    std::vector<std::uint64_t> offsets;
    std::size_t filesHashed = 0;
    std::vector<std::string> damage;
};

} // namespace aus::server

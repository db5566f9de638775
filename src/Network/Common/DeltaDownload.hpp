#pragma once

#include "Network/Common/BlockMatch.hpp"
#include "Network/Common/DownloadTask.hpp"
#include "Network/Common/File.hpp"
#include "Network/Protocol/BlockDigests.hpp"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace network::common {

// Builds a file from the blocks the launcher already holds and downloads only
// the rest: asks the server for the block digests of the listed file (a
// bounded reply at a time), finds the blocks in place in the target (a
// download that stopped part-way) and at any offset of the older copy, copies
// those, and asks for the missing ranges with ordinary ranged download
// requests. A large file is worked through a window of blocks at a time, so
// that memory holds one window's digests whatever the file's size; its older
// copy is then searched around each window (SearchAround), so an insertion
// or deletion of more than a few MiB in it costs the moved windows' bytes. The whole file's digest is checked
// by the caller afterwards, as for any download: wrong digests or wrong data end in a file that does not
// match, never in one that is trusted.
class DeltaDownload : public DownloadTask
{
public:
    // `file` must keep an existing target (File::Existing::Keep). `digest` is
    // the listed SHA-256; `olderCopy` may name no file.
    DeltaDownload(FilePtr file, std::vector<std::uint8_t> digest, protocol::BlockDigestOffer offer,
                  std::string olderCopy);

    // Run again after a lost connection, it finds what the last run wrote in
    // place and asks only for the rest.
    void Run(Client& client, const std::function<void(std::uint64_t)>& onChunk) override;
    std::string Describe() const override;

    // The most blocks whose digests are held at once.
    static constexpr std::uint64_t WindowBlocks = 1u << 16;

private:
    std::vector<protocol::BlockDigest> FetchDigests(Client& client, std::uint64_t first, std::uint64_t count);
    void RunWindow(Client& client, const std::function<void(std::uint64_t)>& onChunk, std::uint64_t first,
                   std::uint64_t count);
    // The older copy while blocks are copied from it.
    struct OlderReader
    {
        std::ifstream in;
        std::unique_ptr<char[]> buffer;
    };
    void Build(Client& client, const std::function<void(std::uint64_t)>& onChunk,
               const BlockMatcher& matcher);
    std::uint64_t CopyRun(const BlockMatcher& matcher, std::uint64_t block, OlderReader& older);
    void CutToSize();

    FilePtr file;
    std::vector<std::uint8_t> digest;
    protocol::BlockDigestOffer offer;
    std::string olderCopy;
};

} // namespace network::common

/*
 * Reads, writes and consults the launcher's installation record, a signed release statement stored
 * under a fixed name in the installation root. ReadRecord accepts the record only after it is read
 * within a size bound, decoded and verified against the pinned keys. Every failure is returned as
 * a problem text, never thrown. SignedAsItIs checks a file on disk against the digest a statement
 * holds for that name.
 */
#include "release/ReleaseRecord.hpp"

#include "base/ConfinedRead.hpp"
#include "base/HashFile.hpp"
#include "release/Ed25519.hpp"
#include "release/StatementFile.hpp"
#include "update/FileName.hpp"
#include "update/RootFiles.hpp"

#include <algorithm>
#include <system_error>

namespace release {

namespace {

// Far above the statement of the most files a list can name.
constexpr std::uint64_t MaxRecordBytes = 64u * 1024u * 1024u;

} // namespace

RecordRead ReadRecord(const boost::filesystem::path& root, std::span<const PublicKey> pinnedKeys)
{
    RecordRead result;
    const std::string path = (root / ReleaseRecordFileName).string();
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        // Read as the launcher wrote it: a link, a FIFO or a device planted
        // under its name neither hangs the start nor floods it.
        if (auto text = base::ReadConfinedFile(root.string(), ReleaseRecordFileName, MaxRecordBytes)) {
            bytes.emplace(text->begin(), text->end());
        }
    } catch (const std::system_error& error) {
        // I/O errors become a problem text, so a damaged record never stops the start with an
        // exception.
        result.problem = path + ": " + error.what();
        return result;
    }
    if (!bytes) {
        result.problem = path + " is missing";
        return result;
    }
    SignedStatement decoded;
    try {
        decoded = DecodeStatement(*bytes);
    } catch (const StatementError& error) {
        result.problem = path + ": " + error.what();
        return result;
    }
    const auto& key = decoded.statement.key;
    // Unknown keys and bad signatures produce the same message, and Verify runs only for a pinned
    // key.
    if (std::find(pinnedKeys.begin(), pinnedKeys.end(), key) == pinnedKeys.end() ||
        !Verify(key, decoded.signedBytes, decoded.signature)) {
        result.problem = path + ": not signed by a pinned key";
        return result;
    }
    result.installed = std::move(decoded);
    return result;
}

void WriteRecord(const boost::filesystem::path& root, const std::vector<std::uint8_t>& statementBytes)
{
    // Stores the bytes exactly as given, signature included, so a later ReadRecord can verify them
    // again.
    WriteWhole((root / ReleaseRecordFileName).string(), statementBytes);
}

bool SignedAsItIs(const SignedStatement& statement, const boost::filesystem::path& root,
                  std::string_view name)
{
    const auto& files = statement.statement.files;
    const auto found = std::find_if(files.begin(), files.end(),
                                    [name](const ReleaseFile& file) { return file.name == name; });
    // False when the name is not in the statement. The file is hashed only when the name is found,
    // and equality also needs the digest to be the same length.
    return found != files.end() && base::HashFile(PathOfName(root, name).string()) == found->digest;
}

} // namespace release

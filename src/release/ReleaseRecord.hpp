#pragma once

#include "release/ReleaseStatement.hpp"

#include <boost/filesystem/path.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release {

// The launcher's record of the last release it installed: the whole accepted
// statement, kept as "Release.db" in the installation root. Holding the signed
// bytes, not just a number, lets a later start tell a record it wrote from
// one that no pinned key signed.
struct RecordRead
{
    // Set when the record holds a statement that a pinned key signed.
    std::optional<SignedStatement> installed;
    // Why there is none: "missing", or what is wrong with the file.
    std::string problem;
};

RecordRead ReadRecord(const boost::filesystem::path& root, std::span<const PublicKey> pinnedKeys);

// Replaces the record as a whole (written beside it, then renamed over it).
// Throws std::system_error naming the step and the file.
void WriteRecord(const boost::filesystem::path& root, const std::vector<std::uint8_t>& statementBytes);

// Whether the file `name` (list form, below `root`) is in the statement with
// the digest of its bytes on disk now.
bool SignedAsItIs(const SignedStatement& statement, const boost::filesystem::path& root,
                  std::string_view name);

} // namespace release

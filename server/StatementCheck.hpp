#pragma once

#include "release/ReleaseStatement.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aus::server {

// The deployment's release statement, as read and checked at a snapshot.
struct CheckedStatement
{
    std::vector<std::uint8_t> bytes;
    release::SignedStatement decoded;
};

// A deployment that does not match its statement: it is not published.
struct StatementMismatch : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Reads the statement in the deployment's root, if there is one, and checks
// that it is well formed, that its own key's signature holds and that it lists
// exactly `files` (canonical order). None when the deployment has no statement;
// StatementMismatch for every other failure. Which keys launchers trust is
// theirs to check; this only stops a half-copied or edited release.
std::optional<CheckedStatement> CheckStatement(const boost::filesystem::path& directory,
                                               const std::vector<release::ReleaseFile>& files);

} // namespace aus::server

/*
 * Reads the release statement from a deployment's root and checks it before a snapshot is
 * published. A missing file yields none; a read error, bad encoding, failing signature or file
 * list that differs from `files` each becomes a StatementMismatch with the reason.
 */
#include "StatementCheck.hpp"

#include "release/Ed25519.hpp"
#include "release/StatementFile.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/operations.hpp>

#include <system_error>

namespace aus::server {

namespace fs = boost::filesystem;

std::optional<CheckedStatement> CheckStatement(const fs::path& directory,
                                               const std::vector<release::ReleaseFile>& files)
{
    const fs::path path = directory / ReleaseStatementFileName;
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = release::ReadIfPresent(path.string());
    } catch (const std::system_error& error) {
        // A read error is reported with the system's message alone, without the path.
        throw StatementMismatch(error.what());
    }
    if (!bytes) {
        return std::nullopt;
    }
    CheckedStatement checked;
    checked.bytes = std::move(*bytes);
    try {
        checked.decoded = release::DecodeStatement(checked.bytes);
    } catch (const release::StatementError& bad) {
        throw StatementMismatch(path.string() + ": " + bad.what());
    }
    const auto& decoded = checked.decoded;
    // The key checked here comes from the statement itself, so this proves only that its bytes are
    // intact.
    if (!release::Verify(decoded.statement.key, decoded.signedBytes, decoded.signature)) {
        throw StatementMismatch(path.string() + ": the signature does not hold");
    }
    // The first difference found is the one named in the error.
    if (const auto difference = release::FirstDifference(decoded.statement.files, files)) {
        throw StatementMismatch(path.string() + " does not match the deployment: " + *difference);
    }
    return checked;
}

} // namespace aus::server

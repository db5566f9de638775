/*
 * Carries out the aus-release commands: making a signing key, signing a deployment folder, and
 * showing how its current statement compares with it. Sign and Show share two steps.
 * CurrentStatement reads and decodes the statement file in the folder, and HashDeployment hashes
 * the folder's files through the file-list and server selection code, so the signed set is the
 * served set. Sign numbers the new statement above the current one, signs its encoded part with
 * the key and writes the statement file into the folder.
 */
#include "ReleaseCommands.hpp"

// The server is no library of src/; its listing is reached by its folder.
#include "../server/NameEncoding.hpp"
#include "../server/ServedFiles.hpp"
#include "release/Ed25519.hpp"
#include "release/ReleaseStatement.hpp"
#include "release/ReleaseText.hpp"
#include "release/StatementFile.hpp"
#include "update/FileList.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/operations.hpp>

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace aus::tools {

namespace fs = boost::filesystem;

namespace {

// Turns --valid-days into seconds: 30 days is 2592000.
constexpr std::uint64_t SecondsPerDay = 24 * 60 * 60;

std::string StatementPath(const std::string& deploymentDir)
{
    return (fs::path(deploymentDir) / ReleaseStatementFileName).string();
}

// The deployment's statement as it stands; none when there is none.
std::optional<release::SignedStatement> CurrentStatement(const std::string& deploymentDir)
{
    const std::string path = StatementPath(deploymentDir);
    const auto bytes = release::ReadIfPresent(path);
    if (!bytes) {
        return std::nullopt;
    }
    // A missing file yields none, but a file that is present and cannot be decoded is an error
    // naming the path, so a damaged statement stops Sign instead of numbering restarting at 1.
    try {
        return release::DecodeStatement(*bytes);
    } catch (const release::StatementError& error) {
        throw CommandError(path + ": " + error.what());
    }
}

// The files as aus-server serves them, so that what is signed is what
// launchers receive: the launcher's own list, less the files the server leaves
// out, names written as the server writes them. Every file hashed afresh: a
// signature must not rest on a cache's write times.
std::vector<release::ReleaseFile> HashDeployment(const std::string& deploymentDir,
                                                 const std::string& nameEncoding, std::ostream& out)
{
    // Held in an optional so that the constructor's invalid_argument for an unknown encoding
    // becomes a CommandError without wrapping the rest in the try.
    std::optional<aus::server::NameEncoding> names;
    try {
        names.emplace(nameEncoding);
    } catch (const std::invalid_argument& error) {
        throw CommandError(std::string("--name-encoding: ") + error.what());
    }
    // fs::canonical throws when the folder does not exist and otherwise gives an absolute path for
    // the listing.
    const fs::path directory = fs::canonical(deploymentDir);
    FileList list(directory.string());
    list.Rebuild(false, 0);
    aus::server::ServedFiles served = aus::server::SelectServed(directory, list.TakeEntries(), *names);
    // These lines go to the same stream as the report, so in Show they appear mixed into the
    // printed output.
    for (const std::string& line : served.leftOut) {
        out << "left out " << line << ", as aus-server leaves it out\n";
    }
    std::vector<FileEntry> entries;
    entries.reserve(served.files.size());
    // Entries are moved out of served, which is not used afterwards.
    for (aus::server::ServedFile& file : served.files) {
        entries.push_back(std::move(file.entry));
    }
    return release::CanonicalFiles(entries);
}

// The previous number is 0 without a statement, so the first release is 1. A requested number must
// be strictly above it: with release 7 signed, --release 7 fails while --release 9 is accepted and
// skips 8. Otherwise previous plus one is used, refused only where that would overflow.
std::uint64_t NextNumber(const std::optional<release::SignedStatement>& current,
                         const std::optional<std::uint64_t>& wanted)
{
    const std::uint64_t previous = current ? current->statement.number : 0;
    if (wanted) {
        if (*wanted <= previous) {
            throw CommandError("release " + std::to_string(*wanted) + " is not above release " +
                               std::to_string(previous) + " already signed here; launchers would refuse it");
        }
        return *wanted;
    }
    if (previous == std::numeric_limits<std::uint64_t>::max()) {
        throw CommandError("no release number is left above " + std::to_string(previous));
    }
    return previous + 1;
}

void PrintFiles(const std::vector<release::ReleaseFile>& files, std::ostream& out)
{
    for (const release::ReleaseFile& file : files) {
        out << "  " << release::HexText(file.digest) << ' ' << file.size << ' '
            << (file.required ? "required" : "optional") << ' ' << file.name << '\n';
    }
}

} // namespace

void Keygen(const std::string& keyFile, std::ostream& out, std::ostream& notes)
{
    const release::SigningKey key = release::SigningKey::Generate();
    // The key is saved before anything is printed, so a failed save throws before any public key
    // text appears.
    key.Save(keyFile);
    out << release::KeyText(key.Public()) << '\n';
    notes << "aus-release: private key written to " << keyFile
          << "; keep it off the update server. Pin the public key above in launchers with "
             "-DAUS_RELEASE_KEYS=<key>\n";
}

std::uint64_t Sign(const SignRequest& request, std::ostream& out)
{
    // 100 * 365 is the 36500 of the message; the bound keeps validDays * SecondsPerDay, at most
    // 3153600000, far from overflowing 64 bits.
    if (request.validDays == 0 || request.validDays > 100 * 365) {
        throw CommandError("--valid-days must be between 1 and 36500");
    }
    // The key and the current statement are loaded before any hashing, so a bad key file or a
    // damaged statement fails early.
    const release::SigningKey key = release::SigningKey::Load(request.keyFile);
    const auto current = CurrentStatement(request.deploymentDir);

    release::ReleaseStatement statement;
    statement.number = NextNumber(current, request.number);
    statement.signedAt = request.now;
    statement.validUntil = request.now + request.validDays * SecondsPerDay;
    statement.key = key.Public();
    statement.files = HashDeployment(request.deploymentDir, request.nameEncoding, out);
    // The signature covers these encoded bytes; Show verifies over the signedBytes decoded from
    // the file rather than over a fresh encoding.
    const auto signedPart = release::EncodeSignedPart(statement);
    release::WriteWhole(StatementPath(request.deploymentDir),
                        release::EncodeStatement(signedPart, key.Sign(signedPart)));
    out << "signed " << release::Describe(statement) << '\n';
    return statement.number;
}

bool Show(const std::string& deploymentDir, const std::string& nameEncoding, std::uint64_t now,
          std::ostream& out)
{
    const auto current = CurrentStatement(deploymentDir);
    if (!current) {
        out << "no release statement in " << deploymentDir << '\n';
        return false;
    }
    const release::ReleaseStatement& statement = current->statement;
    const bool signatureHolds = release::Verify(statement.key, current->signedBytes, current->signature);
    // A statement expires only once now passes validUntil; at validUntil exactly it still counts
    // as current.
    const bool expired = statement.validUntil < now;
    out << "release      " << statement.number << '\n'
        << "signed       " << release::UtcText(statement.signedAt) << '\n'
        << "valid until  " << release::UtcText(statement.validUntil) << (expired ? " (expired)" : "") << '\n'
        << "key          " << release::KeyText(statement.key) << '\n'
        << "signature    " << (signatureHolds ? "holds" : "DOES NOT HOLD") << '\n'
        << "files        " << statement.files.size() << '\n';
    PrintFiles(statement.files, out);
    // The deployment is hashed afresh and compared with the signed list; the first difference
    // found, if any, is printed.
    const auto difference =
        release::FirstDifference(statement.files, HashDeployment(deploymentDir, nameEncoding, out));
    out << "deployment   " << (difference ? "differs: " + *difference : "matches") << '\n';
    // True only when all three checks pass; a failing signature still prints the full report
    // first.
    return signatureHolds && !expired && !difference;
}

} // namespace aus::tools

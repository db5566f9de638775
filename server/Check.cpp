/*
 * Checks a deployment the way serving would take it, but with the caches left untouched and the
 * release statement ignored while the snapshot is taken. It then prints the files left out, a
 * report on the statement, any damage found in the block digest cache and a one-line summary.
 * ReportStatement reads and decodes the statement and runs the launcher's release check against
 * the snapshot's canonical file list. Each failure is turned into labelled lines through Label and
 * Line, and the exit status combines all three findings.
 */
#include "Check.hpp"

#include "NameEncoding.hpp"
#include "Snapshot.hpp"
#include "release/Ed25519.hpp"
#include "release/ReleaseCheck.hpp"
#include "release/ReleaseText.hpp"
#include "release/StatementFile.hpp"
#include "update/RootFiles.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

namespace aus::server {

namespace {

// What the check says about the statement, and whether that fails it.
struct StatementReport
{
    std::vector<std::string> lines;
    // A report fails unless a path clears it: only an accepted statement does, or a missing one
    // when signing is not required.
    bool fails = true;
};

// Undecodable and badly signed statements share the word "bad"; a value outside these cases reads
// "refused".
const char* Label(release::CheckFailure failure)
{
    switch (failure) {
    case release::CheckFailure::NoStatement:
        return "missing";
    case release::CheckFailure::MalformedStatement:
    case release::CheckFailure::BadSignature:
        return "bad";
    case release::CheckFailure::UnknownKey:
        return "from another key";
    case release::CheckFailure::ListDiffers:
        return "stale";
    case release::CheckFailure::OlderRelease:
        return "older";
    case release::CheckFailure::NotYetValid:
        return "not yet valid";
    case release::CheckFailure::Expired:
        return "expired";
    }
    return "refused";
}

std::string Line(release::CheckFailure failure, const std::string& text)
{
    // For example "release statement stale: " followed by the text.
    return std::string("release statement ") + Label(failure) + ": " + text;
}

StatementReport Missing(const Options& options)
{
    // An operator who does not sign gets a note, not a failure: launchers
    // without keys take the deployment as it is.
    return {{Line(release::CheckFailure::NoStatement,
                  std::string(ReleaseStatementFileName) +
                      " is not there; launchers with release keys refuse this deployment")},
            options.requireSigned};
}

// The checks a keyed launcher makes, against the list it would receive. Without
// the launchers' keys, the statement's own key stands in for them.
StatementReport ReportStatement(const Snapshot& snapshot, const Options& options, std::uint64_t now)
{
    const std::string path = (snapshot.Directory() / ReleaseStatementFileName).string();
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = release::ReadIfPresent(path);
    } catch (const std::system_error& error) {
        // A read error is reported as a malformed statement, and the report's default makes it
        // fail.
        return {{Line(release::CheckFailure::MalformedStatement, error.what())}};
    }
    if (!bytes) {
        return Missing(options);
    }
    release::SignedStatement decoded;
    try {
        decoded = release::DecodeStatement(*bytes);
    } catch (const release::StatementError& error) {
        return {{Line(release::CheckFailure::MalformedStatement, path + ": " + error.what())}};
    }
    // Keys given on the command line are used when there are any; with none, the statement's own
    // key is accepted. The check then tests signature, list and validity, but not who signed.
    std::vector<release::PublicKey> keys = options.releaseKeys;
    if (keys.empty()) {
        keys.push_back(decoded.statement.key);
    }
    const auto served = release::CanonicalFiles(snapshot.Entries());
    const auto result =
        release::CheckRelease(&*bytes, served, release::CheckContext{keys, std::nullopt, now});
    if (result.accepted) {
        return {{"release statement: " + release::Describe(decoded.statement)}, false};
    }
    if (result.failure == release::CheckFailure::UnknownKey) {
        // Names the signing key so the operator can compare it with the --release-key values
        // given.
        return {{Line(result.failure, "signed by key " + release::KeyText(decoded.statement.key) +
                                          ", not one given with --release-key")}};
    }
    if (result.failure != release::CheckFailure::ListDiffers) {
        return {{Line(result.failure, result.reason)}};
    }
    // A stale statement gives one failing line per difference between its file list and the served
    // one.
    StatementReport report;
    for (const std::string& difference : release::Differences(decoded.statement.files, served)) {
        report.lines.push_back(Line(result.failure, difference));
    }
    return report;
}

} // namespace

int RunCheck(const Options& options, std::FILE* out, std::uint64_t now)
{
    std::shared_ptr<const Snapshot> snapshot;
    try {
        const NameEncoding names(options.nameEncoding);
        snapshot = Snapshot::Take(options.deploymentDir, names, CacheUpdate::Leave, StatementUse::Ignore);
    } catch (const std::exception& error) {
        std::fprintf(out, "%s: cannot be served: %s\n", options.deploymentDir.c_str(), error.what());
        return 1;
    }
    for (const std::string& line : snapshot->LeftOut()) {
        std::fprintf(out, "left out %s\n", line.c_str());
    }
    const StatementReport statement = ReportStatement(*snapshot, options, now);
    for (const std::string& line : statement.lines) {
        std::fprintf(out, "%s\n", line.c_str());
    }
    // A damaged cache would be written anew by the server; the check says so
    // and fails, since something other than the server wrote it.
    const std::vector<std::string> noDamage;
    // A snapshot whose files are all too small to cache has no BlockDigests, which reads as no
    // damage.
    const auto& damage = snapshot->BlockDigests() != nullptr ? snapshot->BlockDigests()->Damage() : noDamage;
    for (const std::string& line : damage) {
        std::fprintf(out, "block digest cache damaged: %s\n", line.c_str());
    }
    std::fprintf(out, "%s: %zu files, %llu bytes served, %zu left out\n", snapshot->Directory().c_str(),
                 snapshot->Entries().size(), static_cast<unsigned long long>(snapshot->TotalBytes()),
                 snapshot->LeftOut().size());
    // Exit 0 only when nothing was left out, the statement report does not fail and no damage was
    // found.
    return snapshot->LeftOut().empty() && !statement.fails && damage.empty() ? 0 : 1;
}

} // namespace aus::server

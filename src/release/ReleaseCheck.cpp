/*
 * Decides whether a release statement that came with a file list may be installed. It runs a fixed
 * chain: presence, decoding, pinned key, signature, exact match with the received list, release
 * number, then the signing time and the end of validity, each with clock skew allowed. The first
 * failing check returns its CheckFailure and a log text, and only a statement that passes all of
 * them is returned in accepted.
 */
#include "release/ReleaseCheck.hpp"

#include "release/Ed25519.hpp"
#include "release/ReleaseText.hpp"

#include <algorithm>

namespace release {

namespace {

CheckResult Refused(CheckFailure failure, std::string reason)
{
    CheckResult result;
    result.failure = failure;
    result.reason = std::move(reason);
    return result;
}

} // namespace

CheckResult CheckRelease(const std::vector<std::uint8_t>* statementBytes,
                         const std::vector<ReleaseFile>& received, const CheckContext& context)
{
    if (statementBytes == nullptr) {
        return Refused(CheckFailure::NoStatement, "the list came without a release statement");
    }
    SignedStatement decoded;
    try {
        decoded = DecodeStatement(*statementBytes);
    } catch (const StatementError& error) {
        return Refused(CheckFailure::MalformedStatement, error.what());
    }
    const ReleaseStatement& statement = decoded.statement;
    const auto& keys = context.pinnedKeys;
    // Only statements claiming a pinned key reach signature verification.
    if (std::find(keys.begin(), keys.end(), statement.key) == keys.end()) {
        return Refused(CheckFailure::UnknownKey,
                       "signed by key " + KeyText(statement.key) + ", which is not pinned");
    }
    if (!Verify(statement.key, decoded.signedBytes, decoded.signature)) {
        return Refused(CheckFailure::BadSignature,
                       "the signature of release " + std::to_string(statement.number) + " does not hold");
    }
    // Runs before the number and time checks, so a list that differs is reported as differing even
    // when it is also old or expired.
    if (const auto difference = FirstDifference(statement.files, received)) {
        return Refused(CheckFailure::ListDiffers, "the list differs from release " +
                                                      std::to_string(statement.number) + ": " + *difference);
    }
    // A statement with the same number as the installed one passes. With no known last release,
    // this check is skipped.
    if (context.lastInstalled && statement.number < *context.lastInstalled) {
        return Refused(CheckFailure::OlderRelease,
                       "release " + std::to_string(statement.number) + " is older than release " +
                           std::to_string(*context.lastInstalled) + ", installed here");
    }
    // Compared before subtracting so the unsigned difference cannot wrap. With now 1000 and skew
    // 300, signedAt 1200 passes, but 1400 is 400 ahead and is refused.
    if (statement.signedAt > context.now && statement.signedAt - context.now > context.allowedSkew) {
        return Refused(CheckFailure::NotYetValid, "release " + std::to_string(statement.number) +
                                                      " is signed " + UtcText(statement.signedAt) +
                                                      ", later than now");
    }
    // The same skew applies past the end of validity. With validUntil 1000 and skew 300, now 1300
    // still passes and now 1301 is refused.
    if (context.now > statement.validUntil && context.now - statement.validUntil > context.allowedSkew) {
        return Refused(CheckFailure::Expired, "release " + std::to_string(statement.number) + " expired " +
                                                  UtcText(statement.validUntil));
    }
    CheckResult result;
    result.accepted = std::move(decoded);
    return result;
}

} // namespace release

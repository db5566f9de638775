#pragma once

#include "release/ReleaseStatement.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace release {

// Why a launcher with pinned keys refuses a file list.
enum class CheckFailure
{
    NoStatement,
    MalformedStatement,
    UnknownKey,
    BadSignature,
    ListDiffers,
    OlderRelease,
    NotYetValid,
    Expired,
};

// What the launcher holds when a list arrives.
struct CheckContext
{
    std::span<const PublicKey> pinnedKeys;
    // The last release installed here; none when it is not known.
    std::optional<std::uint64_t> lastInstalled;
    // Seconds since 1970 UTC.
    std::uint64_t now = 0;
    // Clocks of terminals and of the signing machine may differ by this much.
    std::uint64_t allowedSkew = 5 * 60;
};

struct CheckResult
{
    std::optional<SignedStatement> accepted;
    CheckFailure failure = CheckFailure::NoStatement;
    // For the log: which check failed and on what.
    std::string reason;
};

// Accepts the statement only when a pinned key signed it, it lists exactly
// `received` (canonical order), its number is not below the last installed one
// and the time is within its validity. Checks in that order; the first that
// fails is the result. Pure: bytes and values in, a verdict out.
CheckResult CheckRelease(const std::vector<std::uint8_t>* statementBytes,
                         const std::vector<ReleaseFile>& received, const CheckContext& context);

} // namespace release

/*
 * Checks CheckRelease, which takes the statement bytes, the file list received and a CheckContext
 * of pinned keys, last installed release and current time. It returns acceptance, or a
 * CheckFailure with a reason. Each case starts from release 7, signed a day ago, valid for a day
 * ahead and signed by the first pinned key, with release 5 last installed. It then changes one
 * thing before signing.
 */
#include "release/ReleaseCheck.hpp"
#include "release/Ed25519.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace release;

namespace {

// A fixed time in seconds, so the checks do not depend on the clock.
constexpr std::uint64_t Now = 1'800'000'000;
constexpr std::uint64_t Day = 24 * 60 * 60;

// Two files, one required and one optional, each with a digest of DigestSize bytes.
std::vector<ReleaseFile> Files()
{
    return {
        {"bin\\dEveve.exe", 10, std::vector<std::uint8_t>(DigestSize, 1), true},
        {"data\\a.dat", 20, std::vector<std::uint8_t>(DigestSize, 2), false},
    };
}

struct Case
{
    const char* name;
    // Changes what is signed, what arrives and what the launcher holds.
    std::function<void(ReleaseStatement&, std::vector<ReleaseFile>&, CheckContext&)> change;
    // Empty when the changed release must still be accepted.
    std::optional<CheckFailure> expected;
};

} // namespace

TEST(ReleaseCheck, EachCheckRefusesItsFault)
{
    const SigningKey pinned = SigningKey::Generate();
    const SigningKey next = SigningKey::Generate();
    const SigningKey stranger = SigningKey::Generate();
    const std::vector<PublicKey> keys{pinned.Public(), next.Public()};
    // The skew cases bound the clock tolerance: 60 seconds past validUntil or ahead of signedAt is
    // accepted, 6 minutes past validUntil is Expired, and a day ahead is NotYetValid. A
    // lastInstalled of 7 or none is accepted, and 8 is OlderRelease.
    const Case cases[] = {
        {"a signed release", [](auto&, auto&, auto&) {}, std::nullopt},
        {"the second pinned key", [&](auto& s, auto&, auto&) { s.key = next.Public(); }, std::nullopt},
        {"the same release again", [](auto&, auto&, auto& c) { c.lastInstalled = 7; }, std::nullopt},
        {"no record of the last release", [](auto&, auto&, auto& c) { c.lastInstalled.reset(); },
         std::nullopt},
        {"expired within the skew", [](auto& s, auto&, auto&) { s.validUntil = Now - 60; }, std::nullopt},
        {"signed ahead within the skew", [](auto& s, auto&, auto&) { s.signedAt = Now + 60; }, std::nullopt},
        {"a changed digest", [](auto&, auto& r, auto&) { r[0].digest[5] ^= 1; }, CheckFailure::ListDiffers},
        {"a changed size", [](auto&, auto& r, auto&) { r[1].size = 21; }, CheckFailure::ListDiffers},
        {"an optional file made required", [](auto&, auto& r, auto&) { r[1].required = true; },
         CheckFailure::ListDiffers},
        {"an added entry",
         [](auto&, auto& r, auto&) {
             r.push_back({"evil.dll", 1, std::vector<std::uint8_t>(DigestSize, 3), true});
         },
         CheckFailure::ListDiffers},
        {"a dropped entry", [](auto&, auto& r, auto&) { r.pop_back(); }, CheckFailure::ListDiffers},
        {"an older release", [](auto&, auto&, auto& c) { c.lastInstalled = 8; }, CheckFailure::OlderRelease},
        {"expired", [](auto& s, auto&, auto&) { s.validUntil = Now - 6 * 60; }, CheckFailure::Expired},
        {"signed in the future", [](auto& s, auto&, auto&) { s.signedAt = Now + Day; },
         CheckFailure::NotYetValid},
        {"an unknown key", [&](auto& s, auto&, auto&) { s.key = stranger.Public(); },
         CheckFailure::UnknownKey},
        {"no pinned key at all", [](auto&, auto&, auto& c) { c.pinnedKeys = {}; }, CheckFailure::UnknownKey},
    };
    for (const Case& test : cases) {
        ReleaseStatement statement;
        statement.number = 7;
        statement.signedAt = Now - Day;
        statement.validUntil = Now + Day;
        statement.key = pinned.Public();
        statement.files = Files();
        std::vector<ReleaseFile> received = Files();
        // Pinned keys, last installed release 5, time Now.
        CheckContext context{keys, 5, Now};
        test.change(statement, received, context);
        // Signs with the key the statement names. The unknown-key cases therefore fail because the
        // key is not pinned, not because a signature is wrong.
        const SigningKey& signer = statement.key == next.Public()       ? next
                                   : statement.key == stranger.Public() ? stranger
                                                                        : pinned;
        const auto part = EncodeSignedPart(statement);
        const auto bytes = EncodeStatement(part, signer.Sign(part));
        // The received list is compared with the signed one, so changing only received yields
        // ListDiffers.
        const CheckResult result = CheckRelease(&bytes, received, context);
        if (test.expected) {
            EXPECT_FALSE(result.accepted) << test.name;
            EXPECT_EQ(result.failure, *test.expected) << test.name << ": " << result.reason;
            // Every refusal must carry a reason.
            EXPECT_FALSE(result.reason.empty()) << test.name;
        } else {
            EXPECT_TRUE(result.accepted) << test.name << ": " << result.reason;
        }
    }
}

TEST(ReleaseCheck, MissingMalformedOrForgedStatementsAreRefused)
{
    const SigningKey pinned = SigningKey::Generate();
    const std::vector<PublicKey> keys{pinned.Public()};
    // No last installed release is known, so no case here can fail on OlderRelease.
    const CheckContext context{keys, std::nullopt, Now};
    EXPECT_EQ(CheckRelease(nullptr, Files(), context).failure, CheckFailure::NoStatement);

    const std::vector<std::uint8_t> garbage{1, 2, 3};
    // Three bytes cannot be a statement, so this fails before any key or signature check.
    EXPECT_EQ(CheckRelease(&garbage, Files(), context).failure, CheckFailure::MalformedStatement);

    ReleaseStatement statement;
    statement.number = 1;
    statement.signedAt = Now;
    statement.validUntil = Now + Day;
    statement.key = pinned.Public();
    statement.files = Files();
    // The pinned key's name on a statement signed by another key.
    const auto part = EncodeSignedPart(statement);
    // Signed by a fresh key while naming the pinned one, so the key check passes and the signature
    // check refuses it.
    const auto forged = EncodeStatement(part, SigningKey::Generate().Sign(part));
    const CheckResult result = CheckRelease(&forged, Files(), context);
    EXPECT_EQ(result.failure, CheckFailure::BadSignature);
    EXPECT_EQ(result.reason, "the signature of release 1 does not hold");
}

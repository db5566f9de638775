// Arbitrary bytes as a release statement. The read must end in a statement or
// StatementError; a statement read in full encodes back to the same bytes.
#include "release/ReleaseStatement.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    release::SignedStatement decoded;
    try {
        decoded = release::DecodeStatement(std::span(data, size));
    } catch (const release::StatementError&) {
        return 0;
    }
    const auto again =
        release::EncodeStatement(release::EncodeSignedPart(decoded.statement), decoded.signature);
    if (!std::equal(again.begin(), again.end(), data, data + size)) {
        __builtin_trap();
    }
    return 0;
}

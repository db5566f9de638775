/*
 * Computes the two block checksums: a weak, rolling sum and the first 12 bytes of SHA-256.
 */
#include "base/BlockChecksum.hpp"

#include "base/Sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace base {

// The sums wrap mod 2^32, and Value keeps only the low 16 bits of each. For bytes 1, 2, 3: length
// 3, a = 6, b = 3*1 + 2*2 + 1*3 = 10, so Value() = 6 | 10 << 16 = 655366.
void RollingChecksum::Reset(std::span<const std::uint8_t> bytes)
{
    a = 0;
    b = 0;
    length = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t weight = length;
    for (const std::uint8_t byte : bytes) {
        a += byte;
        b += weight * byte;
        --weight;
    }
}

std::uint32_t WeakChecksum(std::span<const std::uint8_t> bytes)
{
    RollingChecksum checksum;
    checksum.Reset(bytes);
    return checksum.Value();
}

std::array<std::uint8_t, StrongChecksumSize> StrongChecksum(std::span<const std::uint8_t> bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; SHA-256 fills 32 bytes, and only the first 12 are kept.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw CryptoError("SHA-256 of a block failed");
    }
    std::array<std::uint8_t, StrongChecksumSize> out{};
    std::copy_n(digest.begin(), StrongChecksumSize, out.begin());
    return out;
}

} // namespace base

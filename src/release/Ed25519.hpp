#pragma once

#include "release/ReleaseStatement.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace release {

// An operator's private Ed25519 key, kept in a PEM file (PKCS #8) that only
// its owner may read.
class SigningKey
{
public:
    static SigningKey Generate();
    // Throws std::runtime_error naming the file and the crypto library's reason.
    static SigningKey Load(const std::string& path);
    // Creates the file; an existing file is never overwritten.
    void Save(const std::string& path) const;

    PublicKey Public() const;
    Signature Sign(std::span<const std::uint8_t> message) const;

private:
    struct Free
    {
        void operator()(EVP_PKEY* key) const;
    };
    explicit SigningKey(EVP_PKEY* key) : key(key) {}

    std::unique_ptr<EVP_PKEY, Free> key;
};

bool Verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

// A public key as operators write it: 64 lowercase hexadecimal digits.
std::string KeyText(const PublicKey& key);
// Either letter case; none for anything else.
std::optional<PublicKey> ParseKeyText(std::string_view text);

} // namespace release

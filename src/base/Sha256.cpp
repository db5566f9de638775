/*
 * Wraps an EVP digest context as a SHA-256 hasher. The constructor makes and initialises the
 * context, Update feeds it bytes and Final writes the digest. Each failing library call becomes a
 * CryptoError through Fail.
 */
#include "base/Sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace base {

namespace {

// The step that failed, with the reason the crypto library recorded for it.
[[noreturn]] void Fail(const char* step)
{
    const unsigned long code = ERR_get_error();
    // Only the earliest queued error is reported; clearing the rest keeps them from being blamed
    // on a later call.
    ERR_clear_error();
    std::string text = std::string("SHA-256 ") + step + ": ";
    if (code == 0) {
        text += "no reason given";
    } else {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += reason;
    }
    throw CryptoError(text);
}

} // namespace

void Sha256::ContextFreer::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context(EVP_MD_CTX_new())
{
    if (!context) {
        Fail("context");
    }
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        Fail("init");
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t count)
{
    if (EVP_DigestUpdate(context.get(), data, count) != 1) {
        Fail("update");
    }
}

std::vector<std::uint8_t> Sha256::Final()
{
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        Fail("final");
    }
    // The buffer is sized for any digest; length trims it to SHA-256's 32 bytes.
    digest.resize(length);
    return digest;
}

} // namespace base

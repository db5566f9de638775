#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

struct evp_md_ctx_st;

namespace base {

// The crypto library failed; the text carries its own reason.
class CryptoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// SHA-256 of bytes handed over in pieces. Every call throws CryptoError when
// the crypto library fails.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t count);
    // The digest of every byte handed over so far. Ends the hasher: it takes
    // no more bytes.
    std::vector<std::uint8_t> Final();

private:
    struct ContextFreer
    {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFreer> context;
};

} // namespace base

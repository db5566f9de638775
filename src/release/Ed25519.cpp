/*
 * Wraps OpenSSL for the Ed25519 keys used on release statements: it generates keys, loads and
 * saves them as PEM, takes the raw 32-byte public key, signs and verifies, and converts public
 * keys to and from hex text. Crypto failures throw std::runtime_error with the reason OpenSSL
 * queued, and file failures throw std::system_error with errno. Verify reports failure as false
 * instead of throwing. It empties the error queue so later reasons are not mixed with this call's.
 */
#include "release/Ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace release {

namespace {

// Takes only the oldest queued error and then clears the whole queue, so the next failure reports
// its own reason.
std::string CryptoReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown reason";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void ThrowCrypto(const std::string& step)
{
    throw std::runtime_error(step + ": " + CryptoReason());
}

struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

// A new file that only its owner may read and write.
File CreatePrivateFile(const std::string& path)
{
#ifdef _WIN32
    // _O_EXCL and O_EXCL make creation fail when the path already exists, which is what keeps Save
    // from ever replacing a key file.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "create " + path);
    }
#ifdef _WIN32
    FILE* file = _fdopen(fd, "wb");
#else
    FILE* file = ::fdopen(fd, "wb");
#endif
    // When fdopen fails, no FILE owns the descriptor, so it is closed by hand. errno is saved
    // first because the close may change it.
    if (file == nullptr) {
        const int error = errno;
#ifdef _WIN32
        _close(fd);
#else
        ::close(fd);
#endif
        throw std::system_error(error, std::generic_category(), "open " + path);
    }
    return File(file);
}

int HexValue(char c)
{
    // Maps one hex digit to its value in either case, for example 'B' to 11, and returns -1 for
    // any other character, such as 'g'.
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

SigningKey SigningKey::Generate()
{
    EVP_PKEY* key = nullptr;
    // The && chain stops at the first failing step, so a null context skips init and keygen.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made =
        context != nullptr && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    // The context is freed before the result is checked, so it is released on success and on
    // failure alike.
    EVP_PKEY_CTX_free(context);
    if (!made) {
        ThrowCrypto("generate an Ed25519 key");
    }
    return SigningKey(key);
}

SigningKey SigningKey::Load(const std::string& path)
{
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        ThrowCrypto("read the private key in " + path);
    }
    // A PEM file may hold another key type. Such a key is freed here because no SigningKey owns it
    // yet.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        throw std::runtime_error(path + ": not an Ed25519 key");
    }
    return SigningKey(key);
}

void SigningKey::Save(const std::string& path) const
{
    const File file = CreatePrivateFile(path);
    if (PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ThrowCrypto("write the private key to " + path);
    }
    // FileClose ignores the result of fclose, so a failed flush is the only place a buffered write
    // error can surface.
    if (std::fflush(file.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "write " + path);
    }
}

PublicKey SigningKey::Public() const
{
    PublicKey bytes{};
    std::size_t size = bytes.size();
    // size goes in as the capacity, 32, and comes back as the length written. Anything other than
    // exactly 32 is treated as failure.
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &size) != 1 || size != bytes.size()) {
        ThrowCrypto("take the public key");
    }
    return bytes;
}

Signature SigningKey::Sign(std::span<const std::uint8_t> message) const
{
    const DigestContext context(EVP_MD_CTX_new());
    Signature signature{};
    // Same in/out use of size as in Public: capacity 64, and a result of any other length is
    // refused.
    std::size_t size = signature.size();
    // Ed25519 hashes the message itself: no digest is named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != signature.size()) {
        ThrowCrypto("sign");
    }
    return signature;
}

bool Verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature)
{
    // A key that OpenSSL will not build makes the signature invalid rather than an error.
    EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (publicKey == nullptr) {
        ERR_clear_error();
        return false;
    }
    const DigestContext context(EVP_MD_CTX_new());
    const bool valid =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) ==
            1;
    EVP_PKEY_free(publicKey);
    // Cleared on every path, so a rejected signature leaves nothing behind for a later
    // CryptoReason.
    ERR_clear_error();
    return valid;
}

std::string KeyText(const PublicKey& key)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : key) {
        // High nibble first, so byte 0xAB becomes "ab" and the text is always 64 characters.
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0x0F]);
    }
    return text;
}

std::optional<PublicKey> ParseKeyText(std::string_view text)
{
    PublicKey key{};
    // Any length other than 64 is refused before any digit is read.
    if (text.size() != 2 * key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Each pair fills one byte, for example "Ab" gives 0xA0 | 0x0B = 0xAB.
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

} // namespace release

#include "update/FileList.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <new>

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct DigestFreer
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Large enough that reading costs little next to hashing; fixed, so memory
// does not grow with the file.
constexpr std::size_t BlockSize = 64 * 1024;

} // namespace

std::vector<std::uint8_t> HashFile(const std::string& path, std::vector<std::uint8_t>* content)
{
    // fopen shares the file with other readers and writers on every platform.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return {};
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::unique_ptr<EVP_MD_CTX, DigestFreer> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    auto block = std::make_unique<std::array<std::uint8_t, BlockSize>>();
    while (true) {
        const std::size_t count = std::fread(block->data(), 1, block->size(), file.get());
        EVP_DigestUpdate(context.get(), block->data(), count);
        if (content != nullptr) {
            content->insert(content->end(), block->data(), block->data() + count);
        }
        if (count < block->size()) {
            break;
        }
    }
    // A digest of half a file would pass for the file's own; a file that
    // cannot be read is treated like one that cannot be opened.
    if (std::ferror(file.get()) != 0) {
        return {};
    }
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    digest.resize(length);
    return digest;
}

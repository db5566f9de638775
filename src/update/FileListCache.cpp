#include "update/FileList.hpp"

#include "update/CacheFormat.hpp"
#include "update/CacheReader.hpp"
#include "update/CacheWriter.hpp"
#include "update/FileName.hpp"
#include "update/FileStatus.hpp"
#include "update/ParallelHash.hpp"

#include <SDL_log.h>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = boost::filesystem;

namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The whole cache file; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path)
{
    FilePtr file(std::fopen(path.string().c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[64 * 1024];
    while (true) {
        const std::size_t count = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + count);
        if (count < sizeof block) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        return std::nullopt;
    }
    return bytes;
}

bool Fail(const char* step, const fs::path& path, int error)
{
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s %s: %s", step, path.string().c_str(),
                 std::strerror(error));
    return false;
}

bool SyncToDisk(std::FILE* file)
{
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(fileno(file)) == 0;
#endif
}

} // namespace

bool FileList::ReadCache()
{
    modified = false;
    entries.clear();
    try {
        auto bytes = ReadWholeFile(root / CacheFileName);
        if (!bytes) {
            return false;
        }
        CacheReader reader(std::move(*bytes));
        std::uint32_t count = 0;
        if (!reader.ReadCount(count)) {
            return false;
        }
        // A hostile count must not make us allocate more than the file holds.
        entries.reserve(std::min<std::size_t>(count, reader.RecordsThatFit()));
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!reader.ReadRecord(entries.emplace_back())) {
                entries.pop_back();
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileList::Load()
{
    if (!ReadCache()) {
        return false;
    }
    try {
        std::vector<FileEntry> kept;
        kept.reserve(entries.size());
        std::vector<std::size_t> changed;
        for (FileEntry& entry : entries) {
            // A name that leads out of the root, or that is no longer a plain
            // file (a directory, a pipe, a device), stands for a file that is gone.
            boost::system::error_code error;
            const FileStatus status =
                IsSafeName(entry.name) ? StatusOf(PathOfName(root, entry.name), error) : FileStatus{};
            if (error || !status.regular) {
                continue;
            }
            if (status.writeTime != entry.writeTime) {
                entry.writeTime = status.writeTime;
                changed.push_back(kept.size());
                modified = true;
            }
            kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
        std::vector<HashJob> jobs;
        jobs.reserve(changed.size());
        for (const std::size_t i : changed) {
            jobs.push_back(HashJob{PathOfName(root, entries[i].name).string(), &entries[i].digest, nullptr});
        }
        HashInParallel(jobs);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileList::Save()
{
    const fs::path temporary = root / CacheTempFileName;
    const fs::path target = root / CacheFileName;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = EncodeCache(entries);
    } catch (const std::exception& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "encode %s: %s", target.string().c_str(), error.what());
        return false;
    }
    FilePtr file(std::fopen(temporary.string().c_str(), "wb"));
    if (!file) {
        return Fail("open", temporary, errno);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                         std::fflush(file.get()) == 0 && SyncToDisk(file.get());
    const int writeError = errno;
    const bool closed = std::fclose(file.release()) == 0;
    const int closeError = errno;
    boost::system::error_code ignored;
    if (!written || !closed) {
        fs::remove(temporary, ignored);
        return Fail(written ? "close" : "write", temporary, written ? closeError : writeError);
    }
    boost::system::error_code renameError;
    fs::rename(temporary, target, renameError);
    if (renameError) {
        fs::remove(temporary, ignored);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "rename %s: %s", temporary.string().c_str(),
                     renameError.message().c_str());
        return false;
    }
    modified = false;
    return true;
}

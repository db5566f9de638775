/*
 * Moves a FileList to and from Update.db. ReadCache resets the list, reads the file whole, decodes
 * it and notes in `trust` when it was written. Load runs Refresh against the disk on top of that,
 * and Save encodes the records and replaces the file as a whole. ReadCache clears `modified`, Save
 * clears it only on success, and Load sets it when Refresh hashed anything.
 */
#include "update/FileList.hpp"

#include "base/FileStatus.hpp"
#include "base/Log.hpp"
#include "base/LongPath.hpp"
#include "base/ReplaceFile.hpp"
#include "update/CacheCodec.hpp"
#include "update/CacheFormat.hpp"
#include "update/CacheRefresh.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

namespace fs = boost::filesystem;

namespace {

struct FileCloser
{
    // unique_ptr never calls this for a null pointer, so fclose always gets an open file.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The whole cache file; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path)
{
    FilePtr file(base::OpenFile(path.string(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[64 * 1024];
    while (true) {
        const std::size_t count = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + count);
        // A short read ends the loop: a 150 KiB file reads 64, 64 and 22 KiB; one of exactly 128
        // KiB needs a third read that returns 0.
        if (count < sizeof block) {
            break;
        }
    }
    // A short read is either the end of the file or an error; ferror tells them apart.
    if (std::ferror(file.get()) != 0) {
        return std::nullopt;
    }
    return bytes;
}

// When the cache file was written. Asked after reading it: a cache replaced
// meanwhile is newer, which makes more records racy, never fewer. When the
// time cannot be had, every record is racy.
std::int64_t StoredAt(const fs::path& path)
{
    boost::system::error_code error;
    const base::FileStatus status = base::StatusOf(path, error);
    return error ? std::numeric_limits<std::int64_t>::min() : status.writeTime;
}

// The cache's own words for the step that failed.
const char* StepName(base::ReplaceStep step)
{
    switch (step) {
    case base::ReplaceStep::Create:
        return "open";
    case base::ReplaceStep::Write:
    case base::ReplaceStep::Sync:
        return "write";
    case base::ReplaceStep::Close:
        return "close";
    case base::ReplaceStep::SetPermissions:
        return "set permissions of";
    case base::ReplaceStep::Rename:
        return "rename";
    }
    // Reached only for a value outside the listed steps.
    return "replace";
}

} // namespace

bool FileList::ReadCache()
{
    modified = false;
    entries.clear();
    // Reset first, so a missing or unreadable file leaves an empty list and no trust from an
    // earlier read.
    trust = {};
    try {
        const auto bytes = ReadWholeFile(root / CacheFileName);
        if (!bytes) {
            return false;
        }
        filelist::DecodedCache decoded = filelist::DecodeCache(*bytes);
        entries = std::move(decoded.entries);
        trust.storedAt = StoredAt(root / CacheFileName);
        // An incomplete cache keeps the records read in full, but the caller gets false.
        return decoded.complete;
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
        // A throw from hashing makes Load fail, with the records possibly refreshed only in part.
        if (filelist::Refresh(root, entries, trust)) {
            modified = true;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool FileList::Save()
{
    const fs::path target = root / CacheFileName;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = filelist::EncodeCache(entries);
    } catch (const std::exception& error) {
        base::LogError("encode %s: %s", target.string().c_str(), error.what());
        return false;
    }
    try {
        base::ReplaceFile(target.string(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                          base::Permissions::New);
    } catch (const base::ReplaceError& error) {
        base::LogError("%s %s: %s", StepName(error.Step()), (root / CacheTempFileName).string().c_str(),
                       error.code().message().c_str());
        return false;
    }
    modified = false;
    return true;
}

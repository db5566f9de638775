#include "update/FileList.hpp"

#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "base/Log.hpp"
#include "base/ReplaceFile.hpp"
#include "update/CacheFormat.hpp"
#include "update/CacheReader.hpp"
#include "update/CacheWriter.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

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
    return "replace";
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
            const base::FileStatus status = IsSafeName(entry.name)
                                                ? base::StatusOf(PathOfName(root, entry.name), error)
                                                : base::FileStatus{};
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
        std::vector<base::HashJob> jobs;
        jobs.reserve(changed.size());
        for (const std::size_t i : changed) {
            jobs.push_back(
                base::HashJob{PathOfName(root, entries[i].name).string(), &entries[i].digest, nullptr});
        }
        base::HashInParallel(jobs);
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
        bytes = EncodeCache(entries);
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

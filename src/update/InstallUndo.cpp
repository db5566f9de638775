/*
 * Puts back the files that a cut-off install changed, working from its journal entries.
 * NameBehindALink names the first entry whose folders below the root include something other than
 * a plain directory. UndoInstall walks the entries backwards through the given Renamer. It moves
 * each installed file back to its ".upd" download name and each ".$$$" file back to its own name.
 */
#include "update/InstallUndo.hpp"

#include "update/FileName.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <iterator>

namespace fs = boost::filesystem;

namespace {

// Whether anything of that name is there; a link counts as itself.
bool IsThere(const fs::path& path)
{
    boost::system::error_code error;
    const auto status = fs::symlink_status(path, error);
    // Not found is a normal answer; every other status error is thrown rather than read as absent.
    if (error && status.type() != fs::file_not_found) {
        throw fs::filesystem_error("status", path, error);
    }
    return fs::exists(status);
}

fs::path WithSuffix(const fs::path& path, const char* suffix)
{
    return fs::path(path.string() + suffix);
}

} // namespace

std::optional<std::string> NameBehindALink(const fs::path& root, const std::vector<JournalEntry>& entries)
{
    for (const auto& entry : entries) {
        const fs::path relative = PathOfName(fs::path(), entry.name);
        fs::path folder = root;
        for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end();
             ++part) {
            folder /= *part;
            boost::system::error_code error;
            const auto status = fs::symlink_status(folder, error);
            if (status.type() == fs::file_not_found) {
                break;
            }
            // symlink_status does not follow links, so a link to a folder, a file, or a status
            // that cannot be read all stop here.
            if (status.type() != fs::directory_file) {
                return entry.name;
            }
        }
    }
    return std::nullopt;
}

std::size_t UndoInstall(const fs::path& root, const std::vector<JournalEntry>& entries,
                        const Renamer& renamer)
{
    std::size_t putBack = 0;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const fs::path target = PathOfName(root, entry->name);
        const fs::path download = WithSuffix(target, ".upd");
        if (entry->replaces) {
            // The file that was there is found under its ".$$$" name only
            // once the install has moved it; whatever holds its name then is
            // the download.
            const fs::path aside = WithSuffix(target, ".$$$");
            // Then nothing of this entry is undone or counted.
            if (!IsThere(aside)) {
                continue;
            }
            if (IsThere(target)) {
                renamer.Rename(target, download);
            }
            renamer.Rename(aside, target);
            ++putBack;
        } else if (IsThere(target) && !IsThere(download)) {
            // An added file goes back to its download name only where that name is free, so an
            // existing download is not overwritten.
            renamer.Rename(target, download);
            ++putBack;
        }
    }
    return putBack;
}

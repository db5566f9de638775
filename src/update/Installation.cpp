#include "update/Installation.hpp"
#include "base/LongPath.hpp"

#include "base/DirectoryWalk.hpp"
#include "base/Log.hpp"
#include "base/NewFileMode.hpp"
#include "update/FileName.hpp"
#include "update/InstallUndo.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace fs = boost::filesystem;

namespace {

fs::path WithExtension(const fs::path& path, std::string_view extension)
{
    return fs::path(path.string() + std::string(extension));
}

// A download is its user's alone while it is written. Installed, a replaced
// file keeps the mode of the one it replaces; a new one gets the mode the
// umask gives a new file, so that a game running as another user can read it,
// and a program (named ".exe", as the game's programs are) may run.
void CarryPermissions(const fs::file_status& replaced, const std::string& name, const fs::path& download,
                      unsigned creationMask)
{
    if (fs::is_regular_file(replaced)) {
        fs::permissions(download, replaced.permissions());
        return;
    }
    const auto kind = name.ends_with(".exe") ? base::FileKind::Program : base::FileKind::Data;
    fs::permissions(download, static_cast<fs::perms>(base::NewFileMode(kind, creationMask)));
}

// The status of what a name holds, a link as itself; absent is no error.
fs::file_status SymlinkStatusOf(const fs::path& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && status.type() != fs::file_not_found) {
        throw fs::filesystem_error("status", path, error);
    }
    return status;
}

} // namespace

Installation::Installation(fs::path root, Renamer renamer)
    : root(std::move(root)), creationMask(base::ProcessUmask()), renamer(std::move(renamer)),
      journal(this->root), record(this->root)
{
}

fs::path Installation::PathOf(const FileEntry& entry) const
{
    return PathOfName(root, entry.name);
}

std::string Installation::DownloadNameOf(const FileEntry& entry) const
{
    return PathOfName(fs::path(), entry.name).string() + std::string(DownloadExtension);
}

std::string Installation::DownloadPathOf(const FileEntry& entry) const
{
    return PathOf(entry).string() + std::string(DownloadExtension);
}

// Every start walks the whole installation, so the walk asks for nothing but
// names and types, which the directory listing gives without a query per entry.
// The recorded downloads are noted on the way: the leftovers of a download that
// never got installed are found without a second walk.
void Installation::Sweep()
{
    downloadsFound.clear();
    downloadsKept.clear();
    record.Read();
    std::vector<std::string> leftovers;
    // The list name prefix ("dir\sub\") of every depth the walk is at; none
    // below a directory whose name holds a backslash, which a list name would
    // read as a level.
    std::vector<std::optional<std::string>> prefixes{std::string()};
    base::WalkTree(
        root,
        [&](const base::WalkEntry& found) {
            if (found.name.ends_with(LeftoverExtension)) {
                leftovers.push_back(found.path);
                return false;
            }
            prefixes.resize(found.depth + 1);
            const auto& prefix = prefixes[found.depth];
            const bool nameable = prefix && found.name.find('\\') == std::string::npos;
            if (found.directory) {
                prefixes.push_back(nameable ? std::optional(*prefix + found.name + '\\') : std::nullopt);
            } else if (nameable && found.name.size() > DownloadExtension.size() &&
                       found.name.ends_with(DownloadExtension)) {
                std::string name = *prefix + found.name;
                if (record.Contains(name)) {
                    downloadsFound.push_back(std::move(name));
                }
            }
            return true;
        },
        base::WalkQuery::TypeOnly);
    record.KeepOnly({downloadsFound.begin(), downloadsFound.end()});
    // A link or junction named ".$$$" goes as itself; what it points to stays.
    for (const auto& leftover : leftovers) {
        base::RemoveTree(leftover);
    }
}

void Installation::KeepListed(const std::vector<FileEntry>& listed)
{
    if (downloadsFound.empty()) {
        return;
    }
    std::unordered_set<std::string_view> names;
    for (const FileEntry& entry : listed) {
        names.insert(entry.name);
    }
    std::erase_if(downloadsFound, [&](const std::string& name) {
        if (!names.contains(name)) {
            return false;
        }
        record.Remove(name);
        return true;
    });
}

void Installation::RemoveUnusedDownloads(const std::vector<FileEntry>& work)
{
    std::unordered_set<std::string> used;
    for (const FileEntry& entry : work) {
        if (entry.required) {
            used.insert(entry.name + std::string(DownloadExtension));
        }
    }
    for (std::string& name : downloadsFound) {
        if (used.contains(name)) {
            downloadsKept.insert(std::move(name));
        } else {
            boost::system::error_code error;
            fs::remove(PathOfName(root, name), error);
            if (!error) {
                record.Remove(name);
            }
        }
    }
    downloadsFound.clear();
    record.Save();
}

void Installation::RecordDownloads(const std::vector<FileEntry>& work)
{
    for (const FileEntry& entry : work) {
        if (entry.required) {
            record.Add(entry.name + std::string(DownloadExtension));
        }
    }
    record.Save();
}

bool Installation::HasDownload(const FileEntry& entry) const
{
    return !downloadsKept.empty() && downloadsKept.contains(entry.name + std::string(DownloadExtension));
}

void Installation::MoveAside(const FileEntry& entry) const
{
    const fs::path path = PathOf(entry);
    renamer.Rename(path, WithExtension(path, LeftoverExtension));
}

void Installation::MoveDownloadAside(const std::string& downloadPath) const
{
    boost::system::error_code ignored;
    fs::rename(base::PathToOpen(fs::path(downloadPath)),
               base::PathToOpen(WithExtension(downloadPath, LeftoverExtension)), ignored);
}

void Installation::Install(const FileEntry& entry) const
{
    const fs::path target = PathOf(entry);
    Install(entry, target, SymlinkStatusOf(target));
}

void Installation::Install(const FileEntry& entry, const fs::path& target,
                           const fs::file_status& status) const
{
    const fs::path download = WithExtension(target, DownloadExtension);
    CarryPermissions(status, entry.name, download, creationMask);
    if (fs::exists(status)) {
        renamer.Rename(target, WithExtension(target, LeftoverExtension));
    }
    renamer.Rename(download, target);
}

// Which entries replace something. A leftover under an entry's ".$$$" name
// goes first: after it, such a name holds only what this install moved there,
// which is what tells an undo how far the install got.
// The status of each target is kept for its install: nothing else moves files
// in between.
std::vector<JournalEntry> Installation::PlanInstall(const std::vector<const FileEntry*>& entries,
                                                    std::vector<fs::file_status>& statuses) const
{
    std::vector<JournalEntry> planned;
    planned.reserve(entries.size());
    statuses.reserve(entries.size());
    for (const FileEntry* entry : entries) {
        const fs::path target = PathOf(*entry);
        fs::remove_all(WithExtension(target, LeftoverExtension));
        statuses.push_back(SymlinkStatusOf(target));
        planned.push_back({entry->name, fs::exists(statuses.back())});
    }
    return planned;
}

void Installation::InstallAll(const std::vector<const FileEntry*>& entries)
{
    std::vector<JournalEntry> planned;
    std::vector<fs::file_status> statuses;
    try {
        planned = PlanInstall(entries, statuses);
        journal.Write(planned);
    } catch (const std::exception& error) {
        throw InstallUndone(std::string("nothing was installed: ") + error.what());
    }
    try {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Install(*entries[i], PathOf(*entries[i]), statuses[i]);
        }
    } catch (const std::exception& error) {
        base::LogError("Install failed: %s; putting the previous version back", error.what());
        const std::size_t putBack = UndoInstall(root, planned, renamer);
        base::LogInfo("Put %zu files of the failed install back", putBack);
        journal.Remove();
        throw InstallUndone(std::string("the install was undone: ") + error.what());
    }
    journal.Remove();
    for (const FileEntry* entry : entries) {
        record.Remove(entry->name + std::string(DownloadExtension));
    }
    record.Save();
}

bool Installation::UndoInterruptedInstall() const
{
    std::optional<std::vector<JournalEntry>> planned;
    try {
        planned = journal.Read();
    } catch (const DamagedJournalError& error) {
        // Without the list there is nothing to undo by; the check that follows
        // finds and downloads whatever differs.
        base::LogError("%s; removing it", error.what());
        journal.RemoveDamaged();
        return false;
    }
    if (!planned) {
        return false;
    }
    if (const auto name = NameBehindALink(root, *planned)) {
        base::LogError("%s is damaged: the way to \"%s\" passes a link; removing it, nothing undone",
                       std::string(InstallJournal::FileName).c_str(), name->c_str());
        journal.RemoveDamaged();
        return false;
    }
    base::LogWarn("Found an interrupted install of %zu files; putting the previous version back",
                  planned->size());
    const std::size_t putBack = UndoInstall(root, *planned, renamer);
    journal.Remove();
    base::LogInfo("Put %zu files of the interrupted install back", putBack);
    return true;
}

std::int64_t Installation::WriteTimeOf(const FileEntry& entry) const
{
    return static_cast<std::int64_t>(fs::last_write_time(PathOf(entry)));
}

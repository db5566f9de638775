/*
 * Keeps the set of .upd names in memory and moves it to and from the text file. Read fills it
 * through ReadConfined and Decode and resets `changed`; Add, Remove and KeepOnly set `changed`
 * only when the set really changes. Save writes the file through Encode and ReplaceFile, or
 * removes it when the set is empty, and clears `changed` when that works. A bad record is reported
 * by Damaged as a DamagedRecordError, which Read catches and logs.
 */
#include "update/DownloadRecord.hpp"

#include "base/ConfinedFile.hpp"
#include "base/Log.hpp"
#include "base/LongPath.hpp"
#include "base/ReplaceFile.hpp"
#include "update/FileName.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr std::string_view Heading = "aus downloads 1";
constexpr std::string_view End = "end";
// Every download's name ends so, which no line of the record's own does.
constexpr std::string_view DownloadEnding = ".upd";

// The next line of `text` without its line end; false when no whole line is left.
bool NextLine(std::string_view& text, std::string_view& line)
{
    // A last line without its line end is not taken, so a file cut short after "end" reads as
    // having no end.
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

[[noreturn]] void Damaged(const std::string& reason)
{
    throw DamagedRecordError(std::string(DownloadRecordFileName) + " is damaged: " + reason);
}

// The whole file, opened without following a link and only as a regular file.
std::string ReadConfined(const fs::path& root)
{
    base::ConfinedFile file = base::ConfinedFile::OpenExisting(root.string(), DownloadRecordFileName);
    const std::uint64_t size = file.Size();
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > DownloadRecord::MaxFileSize) {
        Damaged("larger than " + std::to_string(DownloadRecord::MaxFileSize) + " bytes");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!file.ReadAt(0, std::span<char>(text.data(), text.size()))) {
        Damaged("shorter than its size");
    }
    return text;
}

} // namespace

std::string DownloadRecord::Encode(const std::unordered_set<std::string>& names)
{
    std::vector<std::string_view> sorted(names.begin(), names.end());
    // Sorting the views compares bytes: the names b.upd and a.upd always give the line a.upd
    // before b.upd, whatever the set's order.
    std::sort(sorted.begin(), sorted.end());
    std::string text(Heading);
    text += '\n';
    for (const std::string_view name : sorted) {
        text += name;
        text += '\n';
    }
    text += End;
    text += '\n';
    return text;
}

std::unordered_set<std::string> DownloadRecord::Decode(std::string_view text)
{
    std::string_view line;
    if (!NextLine(text, line) || line != Heading) {
        Damaged("no heading");
    }
    std::unordered_set<std::string> names;
    while (NextLine(text, line)) {
        if (line == End) {
            // Any byte after the end line, even one blank line, makes the record damaged.
            if (!text.empty()) {
                Damaged("bytes after the end");
            }
            return names;
        }
        // Its files are removed: a name that could lead out of the root is no record of ours.
        if (!IsSafeName(line)) {
            Damaged("the name " + QuoteName(line) + " is not below the root");
        }
        // ".upd" alone is rejected: something must come before the ending.
        if (line.size() <= DownloadEnding.size() || !line.ends_with(DownloadEnding)) {
            Damaged("the name " + QuoteName(line) + " is no download's");
        }
        names.emplace(line);
    }
    Damaged("no end");
}

// path is built from this->root, as the parameter has been moved from; this needs root declared
// before path.
DownloadRecord::DownloadRecord(fs::path root)
    : root(std::move(root)), path(this->root / DownloadRecordFileName)
{
}

void DownloadRecord::Read()
{
    names.clear();
    changed = false;
    boost::system::error_code error;
    // symlink_status does not follow a link, so a link, even a dangling one, counts as present and
    // goes on to the read.
    if (fs::symlink_status(base::PathToOpen(path), error).type() == fs::file_not_found) {
        return;
    }
    try {
        names = Decode(ReadConfined(root));
    } catch (const DamagedRecordError& damaged) {
        base::LogError("%s; leaving every .upd file alone", damaged.what());
        // Marks the record changed, so the next Save, having no names, removes the damaged file
        // unless it is a folder.
        changed = true;
    } catch (const std::exception& unreadable) {
        base::LogError("Could not read %s: %s; leaving every .upd file alone", path.string().c_str(),
                       unreadable.what());
        changed = true;
    }
}

void DownloadRecord::Add(const std::string& name)
{
    // insert is the left operand so it always runs; `|| changed` keeps an earlier change.
    changed = names.insert(name).second || changed;
}

void DownloadRecord::Remove(const std::string& name)
{
    changed = names.erase(name) != 0 || changed;
}

void DownloadRecord::KeepOnly(const std::unordered_set<std::string>& present)
{
    changed = std::erase_if(names, [&](const std::string& name) { return !present.contains(name); }) != 0 ||
              changed;
}

void DownloadRecord::Save()
{
    if (!changed) {
        return;
    }
    if (names.empty()) {
        const fs::path toOpen = base::PathToOpen(path);
        boost::system::error_code ignored;
        const fs::file_type type = fs::symlink_status(toOpen, ignored).type();
        boost::system::error_code error;
        // A folder in its place is no record of ours; it stays, and is logged at each read.
        if (type != fs::file_not_found && type != fs::directory_file) {
            fs::remove(toOpen, error);
        }
        if (error) {
            base::LogError("Could not remove %s: %s", path.string().c_str(), error.message().c_str());
            return;
        }
        changed = false;
        return;
    }
    try {
        base::ReplaceFile(path.string(), Encode(names), base::Permissions::New);
        changed = false;
    } catch (const base::ReplaceError& error) {
        base::LogError("Could not write the record of downloads: %s", error.what());
    }
}

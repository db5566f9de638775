/*
 * Writes, reads and removes the install journal, a line-based text file in the root. Encode and
 * Decode are inverses: encoding {("Data\\a", replaces), ("b", adds)} gives the heading line,
 * "replace Data\\a", "add b" and "end", each ending in a line feed. Read fetches the file with a
 * size bound, and Decode then rejects anything but one whole journal whose names pass CheckName.
 * Every failure therefore surfaces as DamagedJournalError.
 */
#include "update/InstallJournal.hpp"

#include "base/ConfinedFile.hpp"
#include "base/ConfinedRead.hpp"
#include "base/DirectoryWalk.hpp"
#include "base/ReplaceFile.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <utility>

namespace fs = boost::filesystem;

namespace {

constexpr std::string_view Heading = "aus install journal 1";
constexpr std::string_view Replace = "replace ";
constexpr std::string_view Add = "add ";
constexpr std::string_view End = "end";
// Far above a journal of the most files a list can name.
constexpr std::uint64_t MaxJournalBytes = 64u * 1024u * 1024u;

// The next line of `text` without its line end; false when no whole line is left.
bool NextLine(std::string_view& text, std::string_view& line)
{
    // A last line without a line end counts as no line, so a journal cut off inside "end" ends in
    // Damaged("no end").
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
    throw DamagedJournalError(std::string(InstallJournal::FileName) + " is damaged: " + reason);
}

} // namespace

std::string InstallJournal::Encode(const std::vector<JournalEntry>& entries)
{
    std::string text(Heading);
    text += '\n';
    for (const auto& entry : entries) {
        text += entry.replaces ? Replace : Add;
        text += entry.name;
        text += '\n';
    }
    text += End;
    text += '\n';
    return text;
}

std::vector<JournalEntry> InstallJournal::Decode(std::string_view text)
{
    std::string_view line;
    if (!NextLine(text, line) || line != Heading) {
        Damaged("no heading");
    }
    std::vector<JournalEntry> entries;
    while (NextLine(text, line)) {
        if (line == End) {
            // Text after "end" is rejected rather than ignored, so only Encode's exact output
            // decodes.
            if (!text.empty()) {
                Damaged("bytes after the end");
            }
            return entries;
        }
        if (line.starts_with(Replace)) {
            entries.push_back({std::string(line.substr(Replace.size())), true});
        } else if (line.starts_with(Add)) {
            entries.push_back({std::string(line.substr(Add.size())), false});
        } else {
            Damaged("unknown line \"" + std::string(line) + "\"");
        }
        const std::string& name = entries.back().name;
        // A bare "add " or "replace " line lands here.
        if (name.empty()) {
            Damaged("a line without a name");
        }
        // Only what an install of a served list could have written: a name
        // that leaves the root makes the undo touch nothing.
        if (const auto rule = CheckName(name)) {
            Damaged("the name \"" + name + "\" is " + std::string(Describe(*rule)));
        }
    }
    Damaged("no end");
}

// path is built from this->root because the parameter has been moved from; root is declared first,
// so it is already set.
InstallJournal::InstallJournal(fs::path root)
    : root(std::move(root)), path(this->root / std::string(FileName))
{
}

void InstallJournal::Write(const std::vector<JournalEntry>& entries) const
{
    base::ReplaceFile(path.string(), Encode(entries), base::Permissions::New);
}

std::optional<std::vector<JournalEntry>> InstallJournal::Read() const
{
    std::optional<std::string> text;
    try {
        text = base::ReadConfinedFile(root.string(), std::string(FileName), MaxJournalBytes);
    } catch (const base::ConfinedFileError& error) {
        // Errors of the confined read become DamagedJournalError, so callers deal with one error
        // type for any unusable journal.
        Damaged(error.what());
    }
    if (!text) {
        return std::nullopt;
    }
    return Decode(*text);
}

void InstallJournal::Remove() const
{
    // This is the throwing overload of fs::remove: a missing journal is not an error, but a failed
    // removal is.
    fs::remove(path);
}

void InstallJournal::RemoveDamaged() const
{
    base::RemoveTree(path);
}

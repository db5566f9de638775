#include "update/InstallJournal.hpp"

#include "base/LongPath.hpp"
#include "base/ReplaceFile.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <utility>

namespace fs = boost::filesystem;

namespace {

constexpr std::string_view Heading = "aus install journal 1";
constexpr std::string_view Replace = "replace ";
constexpr std::string_view Add = "add ";
constexpr std::string_view End = "end";

// The next line of `text` without its line end; false when no whole line is left.
bool NextLine(std::string_view& text, std::string_view& line)
{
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
        if (entries.back().name.empty()) {
            Damaged("a line without a name");
        }
    }
    Damaged("no end");
}

InstallJournal::InstallJournal(fs::path root) : path(std::move(root) / std::string(FileName)) {}

void InstallJournal::Write(const std::vector<JournalEntry>& entries) const
{
    base::ReplaceFile(path.string(), Encode(entries), base::Permissions::New);
}

std::optional<std::vector<JournalEntry>> InstallJournal::Read() const
{
    boost::system::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_not_found) {
        return std::nullopt;
    }
    if (error) {
        throw fs::filesystem_error("status", path, error);
    }
    std::ifstream file(base::PathToOpen(path.string()).c_str(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.is_open() || file.bad()) {
        throw fs::filesystem_error("read", path,
                                   boost::system::errc::make_error_code(boost::system::errc::io_error));
    }
    return Decode(text);
}

void InstallJournal::Remove() const
{
    fs::remove(path);
}

#pragma once

#include "update/FileEntry.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// List names use a backslash between levels on every platform. A name must
// stay one file below the root on every terminal, Windows ones included, and
// a list must not name one file twice: the rules below are the one place
// where the launcher and the server decide that.

// The path of a list name below the root; every join of a root and a name goes here.
boost::filesystem::path PathOfName(const boost::filesystem::path& root, std::string_view name);

// Why a name or a list entry cannot be used.
enum class NameRule
{
    // Empty, or an empty, "." or ".." part: it would not stay below the root.
    NotBelowRoot,
    // A byte below 0x20 or one of : / < > " | ? *, which Windows names cannot hold.
    ForbiddenCharacter,
    // CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 with any extension:
    // Windows opens the device instead of a file.
    DeviceName,
    // Windows drops a final dot or blank of every part: another file.
    TrailingDotOrBlank,
    // A part ending in ".$$$": the launcher's leftover names, swept at every start.
    WorkFileName,
    // "Update.db", "Downloads.db", "Install.journal" or "Release.db" at the
    // root, in any letter case: the launcher's own files.
    ListCacheName,
    // Equal to another name but for letter case: one file on Windows.
    SameFileAs,
    // A file of one name is a folder in another.
    FolderClash,
    // "N.upd", or a name below a folder "N.upd", beside a file N: the launcher
    // writes the download of N to N.upd, so both would be one file.
    DownloadName,
};

// A short phrase naming the rule, for logs and messages.
std::string_view Describe(NameRule rule);

// The first rule a single name breaks, on its own. The list rules
// (WorkFileName and after) are not checked here.
std::optional<NameRule> CheckName(std::string_view name);

// Whether a name from outside may be used below the root: CheckName finds nothing.
bool IsSafeName(std::string_view name);

// The key under which Windows finds a name's file. ASCII letters are folded
// everywhere; a caller that knows what the bytes above 0x7F mean may fold them too.
using NameFold = std::function<std::string(std::string_view)>;
std::string FoldAsciiCase(std::string_view name);

// One entry of a list that breaks a rule.
struct ListProblem
{
    // Position of the entry in the list.
    std::size_t entry;
    NameRule rule;
    // For SameFileAs, FolderClash and DownloadName: position of the entry
    // that keeps the name.
    std::size_t other = 0;
};

// Every entry that breaks a rule, by position. Of two entries that would be
// one file, file and folder at once, or a file and its download, the one whose
// name comes first in byte order keeps its place and the other is reported; an
// entry that breaks a rule of its own is reported for that and clashes with
// nothing.
std::vector<ListProblem> CheckList(const std::vector<FileEntry>& entries,
                                   const NameFold& fold = FoldAsciiCase);

// The name in quotes, bytes below 0x20 and 0x7F written as \xHH so that it
// stays on one log line.
std::string QuoteName(std::string_view name);

// The quoted name and the rule, with the other entry's name for the clashes:
// "Data\x": the same file on Windows as "data\x".
std::string DescribeProblem(const std::vector<FileEntry>& entries, const ListProblem& problem);

// A list from outside that breaks a rule; the text carries DescribeProblem's.
class UnsafeNameError : public std::runtime_error
{
public:
    explicit UnsafeNameError(const std::string& problem);
};

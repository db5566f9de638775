#include "update/FileName.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace {

constexpr char Separator = '\\';
constexpr std::string_view ForbiddenCharacters = ":/<>\"|?*";
constexpr std::array<std::string_view, 6> DeviceNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr std::string_view LeftoverEnding = ".$$$";
constexpr std::string_view DownloadEnding = ".upd";
constexpr std::string_view ListCacheKey = "UPDATE.DB";
constexpr std::string_view DownloadRecordKey = "DOWNLOADS.DB";
constexpr std::string_view InstallJournalKey = "INSTALL.JOURNAL";
constexpr std::string_view ReleaseRecordKey = "RELEASE.DB";

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Calls `visit` with every part of a name, in order, until it returns false.
template <typename Visit>
void ForEachPart(std::string_view name, Visit visit)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find(Separator, start);
        if (!visit(name.substr(start, end - start)) || end == std::string_view::npos) {
            return;
        }
        start = end + 1;
    }
}

// The digits Windows takes after COM and LPT: 0 to 9 and the superscripts one
// to three, as code page 1252 and UTF-8 write them.
bool IsPortNumber(std::string_view rest)
{
    if (rest.size() == 1) {
        const auto byte = static_cast<unsigned char>(rest[0]);
        return (byte >= '0' && byte <= '9') || byte == 0xB9 || byte == 0xB2 || byte == 0xB3;
    }
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// Windows looks at the part before the first dot, blanks at its end dropped.
bool IsDeviceName(std::string_view part)
{
    std::string_view unfolded = part.substr(0, part.find('.'));
    while (!unfolded.empty() && unfolded.back() == ' ') {
        unfolded.remove_suffix(1);
    }
    // No device name is longer than CONOUT$; most parts are, and need no fold.
    constexpr std::size_t LongestDeviceName = 7;
    if (unfolded.size() > LongestDeviceName) {
        return false;
    }
    const std::string base = FoldAsciiCase(unfolded);
    if (std::find(DeviceNames.begin(), DeviceNames.end(), base) != DeviceNames.end()) {
        return true;
    }
    const std::string_view view(base);
    return (view.starts_with("COM") || view.starts_with("LPT")) && IsPortNumber(view.substr(3));
}

std::optional<NameRule> CheckPart(std::string_view part)
{
    if (part.empty() || part == "." || part == "..") {
        return NameRule::NotBelowRoot;
    }
    if (part.back() == '.' || part.back() == ' ') {
        return NameRule::TrailingDotOrBlank;
    }
    if (IsDeviceName(part)) {
        return NameRule::DeviceName;
    }
    return std::nullopt;
}

bool EqualsFolded(std::string_view name, std::string_view folded)
{
    return name.size() == folded.size() && std::equal(name.begin(), name.end(), folded.begin(),
                                                      [](char a, char b) { return AsciiUpper(a) == b; });
}

bool HasLeftoverPart(std::string_view name)
{
    bool found = false;
    ForEachPart(name, [&](std::string_view part) {
        found = part.ends_with(LeftoverEnding);
        return !found;
    });
    return found;
}

bool IsLauncherFileName(std::string_view name)
{
    return EqualsFolded(name, ListCacheKey) || EqualsFolded(name, DownloadRecordKey) ||
           EqualsFolded(name, InstallJournalKey) || EqualsFolded(name, ReleaseRecordKey);
}

// The rules an entry breaks on its own, list rules included.
std::optional<NameRule> CheckListName(std::string_view name)
{
    if (const auto rule = CheckName(name)) {
        return rule;
    }
    if (HasLeftoverPart(name)) {
        return NameRule::WorkFileName;
    }
    if (IsLauncherFileName(name)) {
        return NameRule::ListCacheName;
    }
    return std::nullopt;
}

// Tells names that are one file, file and folder at once, or a file and its
// download apart, taking them in byte order so that the result does not
// depend on the list's order. The kept names form a tree of folded parts; each
// name is looked up part by part, so a name with many levels costs no more
// than its length. The tree's links live in one open-addressed table whose
// keys point into the folded names, which the caller keeps for as long as the
// finder.
class ClashFinder
{
public:
    // `downloadEnding`: ".upd" as the names are folded.
    explicit ClashFinder(std::string downloadEnding) : downloadEnding(std::move(downloadEnding)) {}

    std::optional<ListProblem> Add(std::size_t entry, std::string_view key)
    {
        parts.clear();
        ForEachPart(key, [&](std::string_view part) {
            parts.push_back(part);
            return true;
        });
        std::size_t node = Root;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (const std::size_t download = DownloadClash(node, parts[i], i + 1 == parts.size());
                download != None) {
                return ListProblem{entry, NameRule::DownloadName, download};
            }
            const std::size_t child = links[Find(node, parts[i])].child;
            if (child == None) {
                break;
            }
            node = child;
            const Node& found = nodes[node];
            const bool last = i + 1 == parts.size();
            if (found.file != None) {
                return ListProblem{entry, last ? NameRule::SameFileAs : NameRule::FolderClash, found.file};
            }
            if (last) {
                return ListProblem{entry, NameRule::FolderClash, found.folderOf};
            }
        }
        node = Root;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            node = ChildOf(node, parts[i]);
            Node& kept = nodes[node];
            if (i + 1 == parts.size()) {
                kept.file = entry;
            } else if (kept.folderOf == None) {
                kept.folderOf = entry;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t None = static_cast<std::size_t>(-1);
    static constexpr std::size_t Root = 0;

    struct Node
    {
        // The entry kept under this name, when it is a file.
        std::size_t file = None;
        // The first kept entry that needs it as a folder.
        std::size_t folderOf = None;
    };

    // The kept entry that shares a file with `part` below `parent` through a
    // download name, or None: a part "N.upd" where N is a kept file, or a
    // file N where a kept entry has "N.upd" as file or folder.
    std::size_t DownloadClash(std::size_t parent, std::string_view part, bool last)
    {
        if (part.size() > downloadEnding.size() && part.ends_with(downloadEnding)) {
            const std::size_t of =
                links[Find(parent, part.substr(0, part.size() - downloadEnding.size()))].child;
            if (of != None && nodes[of].file != None) {
                return nodes[of].file;
            }
        }
        // Most lists name no download at all: then no file needs the look-up.
        if (!last || downloadNodes == 0) {
            return None;
        }
        downloadPart.assign(part);
        downloadPart += downloadEnding;
        const std::size_t download = links[Find(parent, downloadPart)].child;
        if (download == None) {
            return None;
        }
        return nodes[download].file != None ? nodes[download].file : nodes[download].folderOf;
    }

    // A part below a parent node; an empty slot has no child.
    struct Link
    {
        std::size_t parent = None;
        std::string_view part;
        std::size_t child = None;
    };

    // The slot of the link, or the empty slot where it would go.
    std::size_t Find(std::size_t parent, std::string_view part) const
    {
        const std::size_t mask = links.size() - 1;
        std::size_t slot = (std::hash<std::string_view>{}(part) ^ (parent * 0x9E3779B97F4A7C15u)) & mask;
        while (links[slot].child != None && (links[slot].parent != parent || links[slot].part != part)) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    // The child under `parent` named `part`, made when there is none.
    std::size_t ChildOf(std::size_t parent, std::string_view part)
    {
        std::size_t slot = Find(parent, part);
        if (links[slot].child != None) {
            return links[slot].child;
        }
        // At most half full, so that a search ends soon at an empty slot.
        if (2 * (nodes.size() + 1) > links.size()) {
            Grow();
            slot = Find(parent, part);
        }
        links[slot] = Link{parent, part, nodes.size()};
        nodes.emplace_back();
        if (part.size() > downloadEnding.size() && part.ends_with(downloadEnding)) {
            ++downloadNodes;
        }
        return links[slot].child;
    }

    void Grow()
    {
        std::vector<Link> old(links.size() * 2);
        old.swap(links);
        for (const Link& link : old) {
            if (link.child != None) {
                links[Find(link.parent, link.part)] = link;
            }
        }
    }

    std::string downloadEnding;
    std::vector<Node> nodes{Node{}};
    std::vector<Link> links = std::vector<Link>(64);
    std::vector<std::string_view> parts;
    // Nodes whose part ends in the download ending.
    std::size_t downloadNodes = 0;
    // The part looked up as a download, kept for its buffer.
    std::string downloadPart;
};

} // namespace

boost::filesystem::path PathOfName(const boost::filesystem::path& root, std::string_view name)
{
    std::string native(name);
    const char separator = static_cast<char>(boost::filesystem::path::preferred_separator);
    std::replace(native.begin(), native.end(), Separator, separator);
    return root / native;
}

std::string_view Describe(NameRule rule)
{
    switch (rule) {
    case NameRule::NotBelowRoot:
        return "not a name below the root";
    case NameRule::ForbiddenCharacter:
        return "holds a control byte or one of : / < > \" | ? *";
    case NameRule::DeviceName:
        return "a Windows device name";
    case NameRule::TrailingDotOrBlank:
        return "a part ends in a dot or a blank";
    case NameRule::WorkFileName:
        return "a part ends in .$$$";
    case NameRule::ListCacheName:
        return "Update.db or Downloads.db at the root is the launcher's own";
    case NameRule::SameFileAs:
        return "the same file on Windows as another name";
    case NameRule::FolderClash:
        return "a file in one name and a folder in another";
    case NameRule::DownloadName:
        return "where the launcher downloads another name";
    }
    return "unknown rule";
}

std::optional<NameRule> CheckName(std::string_view name)
{
    if (name.empty()) {
        return NameRule::NotBelowRoot;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || ForbiddenCharacters.find(c) != std::string_view::npos) {
            return NameRule::ForbiddenCharacter;
        }
    }
    std::optional<NameRule> broken;
    ForEachPart(name, [&](std::string_view part) {
        broken = CheckPart(part);
        return !broken;
    });
    return broken;
}

bool IsSafeName(std::string_view name)
{
    return !CheckName(name);
}

std::string FoldAsciiCase(std::string_view name)
{
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), AsciiUpper);
    return key;
}

std::vector<ListProblem> CheckList(const std::vector<FileEntry>& entries, const NameFold& fold)
{
    std::vector<ListProblem> problems;
    std::vector<std::size_t> sound;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto rule = CheckListName(entries[i].name)) {
            problems.push_back(ListProblem{i, *rule});
        } else {
            sound.push_back(i);
        }
    }
    std::stable_sort(sound.begin(), sound.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
    // Made before the finder, which points into them.
    std::vector<std::string> keys;
    keys.reserve(sound.size());
    for (const std::size_t i : sound) {
        keys.push_back(fold(entries[i].name));
    }
    ClashFinder clashes(fold(DownloadEnding));
    for (std::size_t k = 0; k < sound.size(); ++k) {
        const std::size_t i = sound[k];
        if (auto clash = clashes.Add(i, keys[k])) {
            problems.push_back(*clash);
        }
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ListProblem& a, const ListProblem& b) { return a.entry < b.entry; });
    return problems;
}

std::string QuoteName(std::string_view name)
{
    std::string quoted = "\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string DescribeProblem(const std::vector<FileEntry>& entries, const ListProblem& problem)
{
    const std::string& name = entries[problem.entry].name;
    const std::string quoted = QuoteName(name);
    switch (problem.rule) {
    case NameRule::SameFileAs:
        return quoted + ": the same file on Windows as " + QuoteName(entries[problem.other].name);
    case NameRule::FolderClash: {
        const std::string& other = entries[problem.other].name;
        return other.size() > name.size() ? quoted + ": a folder in " + QuoteName(other)
                                          : quoted + ": its folder is the file " + QuoteName(other);
    }
    case NameRule::DownloadName: {
        const std::string& other = entries[problem.other].name;
        const std::size_t downloadSize = std::min(name.size(), other.size()) + DownloadEnding.size();
        if (name.size() < other.size()) {
            return other.size() == downloadSize
                       ? quoted + ": the launcher would download it to " + QuoteName(other)
                       : quoted + ": the launcher would download it to a folder of " + QuoteName(other);
        }
        return name.size() == downloadSize
                   ? quoted + ": the launcher downloads " + QuoteName(other) + " to this name"
                   : quoted + ": its folder is where the launcher downloads " + QuoteName(other);
    }
    case NameRule::ListCacheName:
        return quoted + (EqualsFolded(name, ListCacheKey) ? ": Update.db at the root is the list cache"
                                                          : ": at the root, one of the launcher's own files");
    case NameRule::NotBelowRoot:
    case NameRule::ForbiddenCharacter:
    case NameRule::DeviceName:
    case NameRule::TrailingDotOrBlank:
    case NameRule::WorkFileName:
        break;
    }
    return quoted + ": " + std::string(Describe(problem.rule));
}

UnsafeNameError::UnsafeNameError(const std::string& problem)
    : std::runtime_error("file list: unsafe file name " + problem)
{
}

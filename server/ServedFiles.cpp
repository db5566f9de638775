#include "ServedFiles.hpp"

#include "update/FileName.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace aus::server {

namespace {

std::string PathOfListName(const std::string& name)
{
    std::string path = name;
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    return path;
}

// Where a listed file is read from below `directory`: the name itself, or
// for a link the place inside the directory it resolves to. Nothing for a
// link that leads out.
std::optional<std::string> ResolveInside(const std::string& directory, const std::string& path)
{
    const std::string full = directory + "/" + path;
    struct stat status
    {
    };
    if (::lstat(full.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return path;
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(full.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    const std::string target = resolved.get();
    if (target.size() <= directory.size() + 1 || target.compare(0, directory.size(), directory) != 0 ||
        target[directory.size()] != '/') {
        return std::nullopt;
    }
    return target.substr(directory.size() + 1);
}

} // namespace

ServedFiles SelectServed(const boost::filesystem::path& directory, std::vector<FileEntry> listed,
                         const NameEncoding& names)
{
    const std::string root = directory.string();
    std::vector<std::optional<std::string>> reasons(listed.size());
    // Those still in, with their names as the terminals read them.
    std::vector<FileEntry> candidates;
    candidates.reserve(listed.size());
    std::vector<std::size_t> candidateOf;
    std::vector<std::string> paths(listed.size());
    const auto leaveOut = [&](std::size_t i, const std::string& why) {
        reasons[i] = QuoteName(listed[i].name) + ": " + why;
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const FileEntry& entry = listed[i];
        // A file that cannot be read would be downloaded by every launcher and refused to each.
        if (entry.digest.size() != 32) {
            leaveOut(i, "cannot be read");
            continue;
        }
        const auto inside = ResolveInside(root, PathOfListName(entry.name));
        if (!inside) {
            leaveOut(i, "a link that leads out of the deployment");
            continue;
        }
        paths[i] = *inside;
        auto encoded = names.Encode(entry.name);
        if (!encoded) {
            leaveOut(i, "cannot be written in " + names.CodePage());
            continue;
        }
        // Moved, not copied: the list would otherwise be held twice. The
        // stored name stays behind for the messages.
        FileEntry& candidate = candidates.emplace_back(std::move(listed[i]));
        listed[i].name = candidate.name;
        candidate.name = std::move(*encoded);
        candidateOf.push_back(i);
    }
    const auto problems = CheckList(candidates, [&names](std::string_view name) { return names.Fold(name); });
    if (!problems.empty()) {
        // Described with the names as stored, which is what the operator sees on disk.
        std::vector<FileEntry> stored(candidates.size());
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            stored[c].name = listed[candidateOf[c]].name;
        }
        for (const ListProblem& problem : problems) {
            reasons[candidateOf[problem.entry]] = DescribeProblem(stored, problem);
        }
    }

    ServedFiles served;
    served.files.reserve(candidates.size());
    std::size_t c = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const bool candidate = c < candidateOf.size() && candidateOf[c] == i;
        if (reasons[i]) {
            served.leftOut.push_back(std::move(*reasons[i]));
        } else {
            served.files.push_back(ServedFile{std::move(candidates[c]), std::move(paths[i])});
        }
        c += candidate ? 1 : 0;
    }
    return served;
}

} // namespace aus::server

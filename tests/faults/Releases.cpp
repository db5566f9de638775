/*
 * Writes two releases of a small game and compares what the launcher leaves on disk against them.
 * Both release writers share the same common files and change seeds per version. RequiredFiles and
 * the installed tree feed the private Downloads map, which the byte count, file count and
 * list-order helpers read. WriteCache and CacheRecordsThatLie both go through FileList on the
 * installation root: the first saves Update.db, the second reads it back and checks each record
 * against the disk.
 */
#include "faults/Releases.hpp"

#include "base/FileStatus.hpp"
#include "base/HashFile.hpp"
#include "update/FileList.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <stdexcept>

namespace faults {

namespace {

constexpr std::size_t MiB = 1024 * 1024;

void WriteCommon(const fs::path& directory, std::uint32_t version)
{
    e2e::WriteFile(directory / "bin" / "dEveve.exe", e2e::ReadFile(AUS_STAND_IN_PROGRAM));
    fs::permissions(directory / "bin" / "dEveve.exe", fs::perms::owner_all);
    e2e::WriteFile(directory / "data" / "empty.dat", "");
    e2e::WriteFile(directory / "manifest", "[version]\nmajor=" + std::to_string(version) +
                                               "\nminor=0\nrevision=0\n[deploy]\noptional=" + OptionalName +
                                               "\n");
    // The content depends on the version (volume=10 or 11), so the optional file differs between
    // releases.
    e2e::WriteFile(directory / OptionalName, "volume=" + std::to_string(9 + version) + "\n");
    // Six folders of ten small files; in version 2 two of every three change.
    for (std::uint32_t k = 0; k < 60; ++k) {
        // Version 2 changes the seed for two of every three k: k=4 gives seed 204 instead of 104,
        // while k=3 keeps 103. Sizes grow by 397 bytes per file, from 1000 up to 24423 at k=59.
        const std::uint32_t seed = version == 2 && k % 3 != 0 ? 200 + k : 100 + k;
        e2e::WriteFile(directory / "data" / ("set" + std::to_string(k / 10)) /
                           ("file" + std::to_string(k % 10) + ".dat"),
                       e2e::PatternText(1000 + 397 * k, seed));
    }
}

} // namespace

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size check comes first so that the unsigned subtraction cannot wrap when the suffix is
    // longer than the text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void WriteReleaseOne(const fs::path& directory)
{
    WriteCommon(directory, 1);
    // Three parts, and a file of exactly one part's size (one whole-file job).
    e2e::WriteFile(directory / "data" / "big.bin", e2e::PatternText(5 * MiB + 100, 2));
    e2e::WriteFile(directory / "data" / "mid.bin", e2e::PatternText(2 * MiB, 3));
    // Only release one writes this file, so it is never listed by the server and must survive the
    // update.
    e2e::WriteFile(directory / LocalOnlyName, "only in version 1\n");
}

void WriteReleaseTwo(const fs::path& directory)
{
    WriteCommon(directory, 2);
    // Same sizes as release one but another seed, so only the content changes.
    e2e::WriteFile(directory / "data" / "big.bin", e2e::PatternText(5 * MiB + 100, 12));
    e2e::WriteFile(directory / "data" / "mid.bin", e2e::PatternText(2 * MiB, 13));
    e2e::WriteFile(directory / "data" / "new" / "added.txt", "new in version 2\n");
}

Tree RequiredFiles(const e2e::Sandbox& sandbox)
{
    auto files = sandbox.DeploymentFiles();
    files.erase(OptionalName);
    return files;
}

Tree ExpectedInstallation(const e2e::Sandbox& sandbox)
{
    auto files = RequiredFiles(sandbox);
    // The local-only file is expected with the exact text that WriteReleaseOne wrote.
    files[LocalOnlyName] = "only in version 1\n";
    return files;
}

Tree InstalledWithoutLeftovers(const e2e::Sandbox& sandbox)
{
    auto files = sandbox.InstalledFiles();
    std::erase_if(files, [](const auto& file) { return EndsWith(file.first, ".$$$"); });
    return files;
}

namespace {

// The required files that differ from, or are missing in, the installation.
Tree Downloads(const e2e::Sandbox& sandbox)
{
    const auto installed = sandbox.InstalledFiles();
    Tree downloads;
    for (const auto& [name, bytes] : RequiredFiles(sandbox)) {
        const auto local = installed.find(name);
        // A file counts when it is missing or when any byte differs; equal content is skipped.
        if (local == installed.end() || local->second != bytes) {
            downloads[name] = bytes;
        }
    }
    return downloads;
}

} // namespace

std::uint64_t BytesToDownload(const e2e::Sandbox& sandbox)
{
    std::uint64_t total = 0;
    for (const auto& file : Downloads(sandbox)) {
        total += file.second.size();
    }
    return total;
}

std::size_t FilesToDownload(const e2e::Sandbox& sandbox)
{
    return Downloads(sandbox).size();
}

std::vector<std::string> DownloadsInListOrder(const e2e::Sandbox& sandbox)
{
    const Tree downloads = Downloads(sandbox);
    FileList deployed(sandbox.Deployment().string());
    deployed.Rebuild(false, 0);
    std::vector<std::string> names;
    for (const auto& entry : deployed.Entries()) {
        std::string name = entry.name;
        // List entries use '\\' separators, while Tree keys use '/'; without this no name would
        // match.
        std::replace(name.begin(), name.end(), '\\', '/');
        if (downloads.count(name) != 0) {
            names.push_back(name);
        }
    }
    return names;
}

void WriteCache(const fs::path& root)
{
    FileList list(root.string());
    list.Rebuild(false, 0);
    if (!list.Save()) {
        throw std::runtime_error("save Update.db in " + root.string());
    }
}

std::vector<std::string> CacheRecordsThatLie(const fs::path& root)
{
    FileList cache(root.string());
    // An unreadable cache is reported as one entry, so the tests' comparison with an empty vector
    // fails.
    if (!cache.ReadCache()) {
        return {"Update.db unreadable"};
    }
    std::vector<std::string> lies;
    for (const auto& entry : cache.Entries()) {
        // Unsafe names are reported without being turned into a path under the root.
        if (!IsSafeName(entry.name)) {
            lies.push_back("unsafe name " + entry.name);
            continue;
        }
        const auto path = PathOfName(root, entry.name);
        boost::system::error_code error;
        const base::FileStatus status = base::StatusOf(path, error);
        // A changed write time makes the next start hash the file again.
        if (error || !status.regular || status.writeTime != entry.writeTime) {
            continue;
        }
        // A record whose write time still matches is trusted by the next start, so a differing
        // digest there is reported.
        if (base::HashFile(path.string()) != entry.digest) {
            lies.push_back(entry.name);
        }
    }
    return lies;
}

} // namespace faults

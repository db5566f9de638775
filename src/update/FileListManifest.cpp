/*
 * Loads the optional list and the version from a file named manifest in the root, parsed by
 * filelist::ParseManifest. A missing, unreadable or unparsable file leaves optional empty, and
 * version keeps what it held; the last two are logged.
 */
#include "update/FileList.hpp"

#include "base/Log.hpp"
#include "base/LongPath.hpp"
#include "update/Manifest.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>

#include <fstream>
#include <iterator>

namespace fs = boost::filesystem;

void FileList::ReadManifest()
{
    // Cleared first, so every early return below leaves no stale entries.
    optional.clear();
    const fs::path path = root / "manifest";
    if (!fs::is_regular_file(fs::status(path))) {
        return;
    }
    std::ifstream file(base::PathToOpen(path.string()).c_str(), std::ios::binary);
    if (!file) {
        base::LogError("Failed to parse manifest: %s",
                       boost::program_options::reading_file(path.string().c_str()).what());
        return;
    }
    auto parsed = filelist::ParseManifest(std::string(std::istreambuf_iterator<char>(file), {}));
    if (auto* manifest = std::get_if<filelist::Manifest>(&parsed)) {
        version = manifest->version;
        optional = std::move(manifest->optional);
        return;
    }
    base::LogError("Failed to parse manifest: %s", std::get<filelist::ManifestError>(parsed).message.c_str());
}

#pragma once

// Two releases of a small game (about 9 MB) for the fault tests: version 1 is
// installed, version 2 is deployed, and most files change between them.

#include "e2e/Sandbox.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace faults {

namespace fs = boost::filesystem;
using Tree = std::map<std::string, std::string>;

inline const std::string StatusChecking = "Status: Checking for updates...";
inline const std::string StatusDownloading = "Status: Downloading updates...";
inline const std::string StatusInstalling = "Status: Installing updates...";
inline const std::string StatusError = "Status: An error has occurred";
inline const std::string StatusNoConnection = "Status: Couldn't connect to the auto-update server";

// The one file that the manifest names optional.
inline const std::string OptionalName = "options.cfg";
// A file that only the installed version has; it stays.
inline const std::string LocalOnlyName = "data/legacy.txt";

void WriteReleaseOne(const fs::path& directory);
void WriteReleaseTwo(const fs::path& directory);

// The deployment's required files (all but the optional one).
Tree RequiredFiles(const e2e::Sandbox& sandbox);
// What a finished update leaves: the required files and the local-only file.
Tree ExpectedInstallation(const e2e::Sandbox& sandbox);
// The installed files without the ".$$$" leftovers that the next start removes.
Tree InstalledWithoutLeftovers(const e2e::Sandbox& sandbox);
// Total size of the required files that differ from, or are missing in, the installation.
std::uint64_t BytesToDownload(const e2e::Sandbox& sandbox);
std::size_t FilesToDownload(const e2e::Sandbox& sandbox);
// The names of those files ('/'), in the order of the server's list, which
// is the order the install puts them in place.
std::vector<std::string> DownloadsInListOrder(const e2e::Sandbox& sandbox);

// Writes Update.db for the installation as it is, as an earlier run would have.
void WriteCache(const fs::path& root);
// Names whose Update.db record claims a digest that the file on disk (with
// the recorded write time) does not have.
std::vector<std::string> CacheRecordsThatLie(const fs::path& root);

bool EndsWith(const std::string& text, const std::string& suffix);

} // namespace faults

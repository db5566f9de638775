#pragma once

#include "aus/Version.hpp"

#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace filelist {

// What the deployment manifest says: the release and the names of the files
// that are not required (written like FileEntry names, not normalised).
struct Manifest
{
    aus::Version version;
    std::set<std::string> optional;
};

// Why a manifest cannot be used: the option library's message.
struct ManifestError
{
    std::string message;
};

// Reads the text of a manifest: sections "version" (major, minor, revision,
// each required once) and "deploy" (any number of "optional" lines); any other
// key is an error. Errors other than the option library's pass to the caller.
std::variant<Manifest, ManifestError> ParseManifest(std::string_view text);

} // namespace filelist

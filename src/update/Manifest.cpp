/*
 * Parses manifest text with Boost program_options as a config file, after escaping the text
 * through the options-text helpers. The version fields are written straight into the manifest, and
 * the optional names are unescaped into a set, so duplicates collapse. Any option-library error
 * becomes a ManifestError instead of an exception.
 */
#include "update/Manifest.hpp"

#include "base/OptionsText.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <sstream>
#include <vector>

namespace po = boost::program_options;

namespace filelist {

std::variant<Manifest, ManifestError> ParseManifest(std::string_view text)
{
    try {
        std::istringstream escaped(base::EscapeOptionsText(std::string(text)));
        Manifest manifest;
        std::vector<std::string> names;
        po::options_description options("manifest - various deployment options");
        auto add = options.add_options();
        add("version.major", po::value<std::uint32_t>(&manifest.version.major)->required(),
            "The latest version - major");
        add("version.minor", po::value<std::uint32_t>(&manifest.version.minor)->required(),
            "The latest version - minor");
        add("version.revision", po::value<std::uint32_t>(&manifest.version.revision)->required(),
            "The latest version - revision");
        add("deploy.optional", po::value<std::vector<std::string>>(&names)->multitoken(),
            "The list of optional files");
        po::variables_map values;
        // Passing false rejects unregistered keys, so an unknown key throws a po::error.
        po::store(po::parse_config_file(escaped, options, false), values);
        // notify enforces the required version keys and stores the parsed values into the bound
        // fields.
        po::notify(values);
        for (const std::string& name : names) {
            manifest.optional.insert(base::UnescapeOptionsText(name));
        }
        return manifest;
    } catch (const po::error& error) {
        // The message may quote escaped text, so it is unescaped for the reader.
        return ManifestError{base::UnescapeOptionsText(error.what())};
    }
}

} // namespace filelist

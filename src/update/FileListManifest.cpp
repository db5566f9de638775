#include "update/FileList.hpp"

#include "base/Log.hpp"
#include "base/OptionsText.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = boost::filesystem;
namespace po = boost::program_options;

void FileList::ReadManifest()
{
    optional.clear();
    const fs::path path = root / "manifest";
    if (!fs::is_regular_file(fs::status(path))) {
        return;
    }
    try {
        std::ifstream file(path.string(), std::ios::binary);
        if (!file) {
            throw po::reading_file(path.string().c_str());
        }
        std::istringstream text(
            base::EscapeOptionsText(std::string(std::istreambuf_iterator<char>(file), {})));

        aus::Version read;
        std::vector<std::string> names;
        po::options_description options("manifest - various deployment options");
        auto add = options.add_options();
        add("version.major", po::value<std::uint32_t>(&read.major)->required(), "The latest version - major");
        add("version.minor", po::value<std::uint32_t>(&read.minor)->required(), "The latest version - minor");
        add("version.revision", po::value<std::uint32_t>(&read.revision)->required(),
            "The latest version - revision");
        add("deploy.optional", po::value<std::vector<std::string>>(&names)->multitoken(),
            "The list of optional files");
        po::variables_map values;
        po::store(po::parse_config_file(text, options, false), values);
        po::notify(values);
        version = read;
        for (const std::string& name : names) {
            optional.insert(base::UnescapeOptionsText(name));
        }
    } catch (const po::error& error) {
        base::LogError("Failed to parse manifest: %s", base::UnescapeOptionsText(error.what()).c_str());
    }
}

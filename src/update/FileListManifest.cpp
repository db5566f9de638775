#include "update/FileList.hpp"

#include <SDL_log.h>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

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
        aus::Version read;
        std::vector<std::string> names;
        po::options_description options("manifest - various deployment options");
        options.add_options()("version.major", po::value<std::uint32_t>(&read.major)->required(),
                              "The latest version - major")(
            "version.minor", po::value<std::uint32_t>(&read.minor)->required(), "The latest version - minor")(
            "version.revision", po::value<std::uint32_t>(&read.revision)->required(),
            "The latest version - revision")("deploy.optional",
                                             po::value<std::vector<std::string>>(&names)->multitoken(),
                                             "The list of optional files");
        po::variables_map values;
        po::store(po::parse_config_file<char>(path.string().c_str(), options, false), values);
        po::notify(values);
        version = read;
        optional.insert(names.begin(), names.end());
    } catch (const po::error& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to parse manifest: %s", error.what());
    }
}

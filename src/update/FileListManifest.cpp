#include "update/FileList.hpp"

#include <SDL_log.h>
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

namespace {

// The option library builds its messages by replacing placeholders such as
// "%value%" until none is left, so a value that holds its own placeholder
// loops forever. The text it parses therefore holds no '%': each becomes
// "\x01\x03" (and a \x01 of the file "\x01\x02"), turned back afterwards.
std::string Escape(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '%') {
            escaped += "\x01\x03";
        } else if (c == '\x01') {
            escaped += "\x01\x02";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string Unescape(const std::string& text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x01' && i + 1 < text.size() && (text[i + 1] == '\x03' || text[i + 1] == '\x02')) {
            plain += text[i + 1] == '\x03' ? '%' : '\x01';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

} // namespace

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
        std::istringstream text(Escape(std::string(std::istreambuf_iterator<char>(file), {})));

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
            optional.insert(Unescape(name));
        }
    } catch (const po::error& error) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to parse manifest: %s",
                     Unescape(error.what()).c_str());
    }
}

#include "update/FileName.hpp"

#include <algorithm>
#include <string>

boost::filesystem::path PathOfName(const boost::filesystem::path& root, std::string_view name)
{
    std::string native(name);
    const char separator = static_cast<char>(boost::filesystem::path::preferred_separator);
    std::replace(native.begin(), native.end(), '\\', separator);
    return root / native;
}

bool IsSafeName(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == ':' || c == '/') {
            return false;
        }
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('\\', start);
        const std::string_view component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

UnsafeNameError::UnsafeNameError(std::string_view name)
    : std::runtime_error("file list: unsafe file name \"" + std::string(name) + "\"")
{
}

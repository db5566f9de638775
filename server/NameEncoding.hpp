#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace aus::server {

// How the server writes file names for the terminals: as the file system
// stores them (UTF-8 on Linux), or in the code page the terminals read names
// in. Names on disk are taken to be UTF-8.
class NameEncoding
{
public:
    // Names as stored.
    NameEncoding();
    // Names in `codePage`, an iconv name such as "cp1252" (empty: as stored);
    // throws std::invalid_argument when iconv does not know it.
    explicit NameEncoding(const std::string& codePage);
    ~NameEncoding();
    NameEncoding(const NameEncoding&) = delete;
    NameEncoding& operator=(const NameEncoding&) = delete;

    bool AsStored() const { return codePage.empty(); }
    const std::string& CodePage() const { return codePage; }

    // The name as the terminals read it; nothing when the code page cannot
    // hold it (or it is no UTF-8 to begin with).
    std::optional<std::string> Encode(std::string_view name) const;

    // The key under which Windows finds the file of a name written by Encode:
    // the name's letters in upper case, those outside ASCII included when the
    // name decodes (UTF-8, or the code page's).
    std::string Fold(std::string_view name) const;

private:
    struct Converters;

    std::string codePage;
    std::unique_ptr<Converters> converters;
};

} // namespace aus::server

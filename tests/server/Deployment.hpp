#pragma once

// A deployment laid out in a fresh temporary directory, removed afterwards.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace servertest {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from position to position and from seed to seed, so a
// misplaced range shows.
Bytes Pattern(std::size_t size, std::uint32_t seed);

class TempDirectory
{
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const boost::filesystem::path& Path() const { return path; }

private:
    boost::filesystem::path path;
};

// Writes `bytes` to root/relative (a forward-slash path), creating directories.
void WriteFile(const boost::filesystem::path& root, const std::string& relative, const Bytes& bytes);
Bytes ReadFile(const boost::filesystem::path& file);

} // namespace servertest

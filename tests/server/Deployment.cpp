/*
 * Helpers that lay out test deployments on disk: reproducible byte patterns, a uniquely named
 * temporary directory that is removed with its contents when destroyed, and whole-file writing and
 * reading.
 */
#include "server/Deployment.hpp"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace servertest {

Bytes Pattern(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    // The seed is spread by a multiplier before the loop; each byte then takes the top 8 bits of a
    // linear congruential step, so equal size and seed always give equal bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

TempDirectory::TempDirectory()
    : path(boost::filesystem::temp_directory_path() /
           boost::filesystem::unique_path("aus-server-test-%%%%-%%%%"))
{
    boost::filesystem::create_directories(path);
}

TempDirectory::~TempDirectory()
{
    boost::system::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::filesystem::remove_all(path, ignored);
}

void WriteFile(const boost::filesystem::path& root, const std::string& relative, const Bytes& bytes)
{
    const auto file = root / relative;
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing first makes a write error that is still buffered surface here as an exception.
    if (!out.flush()) {
        throw std::runtime_error("write " + file.string() + " failed");
    }
}

Bytes ReadFile(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace servertest

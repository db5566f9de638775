#pragma once

// Temporary directories, file contents and progress records for the download tests.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace downloadtest {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory, removed with everything in it at the end of the test.
class TemporaryDirectory
{
public:
    TemporaryDirectory()
        : path(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("aus-dl-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(path);
    }
    ~TemporaryDirectory()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    std::string operator/(const std::string& name) const { return (path / name).string(); }
    const boost::filesystem::path& Path() const { return path; }

private:
    boost::filesystem::path path;
};

// Contents that differ at every position of a part, so a misplaced range shows.
inline Bytes MakeData(std::size_t size, std::uint32_t seed)
{
    Bytes data(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return data;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Progress reports as they arrive from the worker threads.
class ProgressLog
{
public:
    void operator()(std::uint64_t done, std::uint64_t total)
    {
        std::lock_guard lock(mutex);
        reports.emplace_back(done, total);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Reports() const
    {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::uint64_t MaxDone() const
    {
        std::lock_guard lock(mutex);
        std::uint64_t most = 0;
        for (const auto& report : reports) {
            most = std::max(most, report.first);
        }
        return most;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

} // namespace downloadtest

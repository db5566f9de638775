/*
 * Checks downloaded files against the server's list. Each file is matched on a ParallelFor thread
 * and its result goes into a per-index flag array. The indexes of the failed files are then
 * gathered in order.
 */
#include "launcher/DownloadCheck.hpp"

#include "base/HashFile.hpp"
#include "base/ParallelFor.hpp"

#include <boost/filesystem/operations.hpp>

namespace launcher {

namespace {

bool Matches(const ExpectedFile& file, const HashOfFile& hash)
{
    boost::system::error_code error;
    const auto size = boost::filesystem::file_size(file.path, error);
    // The size is checked first, so a file of the wrong length is never hashed.
    if (error || size != file.size) {
        return false;
    }
    return (file.written ? *file.written : hash(file.path)) == file.digest;
}

} // namespace

std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files)
{
    return FindMismatches(files, [](const std::string& path) { return base::HashFile(path); });
}

std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files, const HashOfFile& hash)
{
    // char rather than bool: std::vector<bool> packs its flags into shared words, so threads
    // writing neighbouring indexes would race.
    std::vector<char> matches(files.size(), 0);
    base::ParallelFor(files.size(), [&](std::size_t i) { matches[i] = Matches(files[i], hash) ? 1 : 0; });

    std::vector<std::size_t> mismatches;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (matches[i] == 0) {
            mismatches.push_back(i);
        }
    }
    return mismatches;
}

} // namespace launcher

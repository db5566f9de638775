#include "launcher/DownloadCheck.hpp"

#include "update/FileList.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace launcher {

namespace {

bool Matches(const ExpectedFile& file, const HashOfFile& hash)
{
    boost::system::error_code error;
    const auto size = boost::filesystem::file_size(file.path, error);
    if (error || size != file.size) {
        return false;
    }
    return (file.written ? *file.written : hash(file.path)) == file.digest;
}

} // namespace

std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files)
{
    return FindMismatches(files, [](const std::string& path) { return HashFile(path); });
}

std::vector<std::size_t> FindMismatches(const std::vector<ExpectedFile>& files, const HashOfFile& hash)
{
    std::vector<char> matches(files.size(), 0);
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto work = [&] {
        // An exception must not leave a thread: it would end the process.
        try {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                matches[i] = Matches(files[i], hash) ? 1 : 0;
            }
        } catch (...) {
            const std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = std::current_exception();
            }
            next = files.size();
        }
    };
    const std::size_t threadCount =
        std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < threadCount; ++i) {
        threads.emplace_back(work);
    }
    work();
    threads.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }

    std::vector<std::size_t> mismatches;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (matches[i] == 0) {
            mismatches.push_back(i);
        }
    }
    return mismatches;
}

} // namespace launcher

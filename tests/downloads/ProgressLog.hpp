/*
 * Collects (done, total) progress reports from worker threads under one mutex, in arrival order,
 * so a test can later copy them all or find the largest done count.
 */
#pragma once

// Progress reports of a download as they arrive from the worker threads.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace downloadtest {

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
        // Zero when no report has arrived.
        return most;
    }

private:
    // Mutable so that the const readers can still lock it.
    mutable std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

} // namespace downloadtest

/*
 * Spreads the indexes over helper threads and the calling thread, which all pull the next index
 * from one shared atomic counter. A shared flag stops every thread from taking new indexes after
 * the first throw. Only the first exception is kept, under a mutex, for the caller.
 */
#include "base/ParallelFor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body)
{
    if (count == 0) {
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorMutex;

    auto work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            // fetch_add hands each index out exactly once; the joins below make every write by the
            // helpers visible to the caller.
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) {
                return;
            }
            try {
                body(i);
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (!firstError) {
                    firstError = std::current_exception();
                }
                failed = true;
            }
        }
    };

    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With 8 cores and 3 indexes this starts 2 helpers; with 1 index it starts none.
    const std::size_t helpers = std::min(cores, count) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t i = 0; i < helpers; ++i) {
            threads.emplace_back(work);
        }
    } catch (...) {
        // No more threads to be had: the ones started and this one finish the work.
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

} // namespace base

/*
 * Tests base::ParallelFor. Each index from 0 to count − 1 must get exactly one call. Bodies must
 * run on more than one thread when the machine has several cores. An exception from one body must
 * be rethrown only after every running call has returned, with few calls started after it.
 */
#include "base/ParallelFor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ParallelFor, CallsTheBodyOnceForEveryIndex)
{
    for (const std::size_t count : {0u, 1u, 2u, 3u, 1000u}) {
        // The counters are atomic because bodies may run on several threads. at() throws on an
        // index out of range, which fails the test.
        std::vector<std::atomic<int>> calls(count);
        base::ParallelFor(count, [&](std::size_t i) { ++calls.at(i); });
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(calls[i], 1) << "index " << i << " of " << count;
        }
    }
}

TEST(ParallelFor, RunsBodiesOnSeveralThreadsAtOnce)
{
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one core: the loop runs on the calling thread alone";
    }
    // Each of the first two calls waits (bounded) for the other to begin, which
    // only a second thread can make happen.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool together = false;
    base::ParallelFor(2, [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // With a predicate, wait_for returns false if 10 seconds pass without both calls having
        // started. A ParallelFor that ran the calls one after another then fails the test instead
        // of hanging.
        if (changed.wait_for(lock, 10s, [&] { return started == 2; })) {
            together = true;
        }
    });
    EXPECT_TRUE(together);
}

TEST(ParallelFor, RethrowsTheFailureAfterEveryCallHasEndedAndStartsNoMore)
{
    constexpr std::size_t count = 10000;
    std::atomic<int> running{0};
    std::atomic<std::size_t> calls{0};
    try {
        base::ParallelFor(count, [&](std::size_t i) {
            ++running;
            ++calls;
            std::this_thread::sleep_for(1ms);
            --running;
            if (i == 3) {
                throw std::runtime_error("index 3");
            }
        });
        FAIL() << "the failure was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "index 3");
    }
    EXPECT_EQ(running, 0) << "a call was still running when the failure came back";
    // Each thread finishes at most the call it is in.
    EXPECT_LT(calls, 4 + std::thread::hardware_concurrency() * 2);
}

} // namespace

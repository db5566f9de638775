#include "ComputedBlockDigests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace servertest {
namespace {

using aus::server::ComputedBlockDigests;

ComputedBlockDigests::Key RunKey(std::uint8_t file, std::uint64_t run)
{
    ComputedBlockDigests::Key key;
    std::get<0>(key).fill(file);
    std::get<1>(key) = 1 << 20;
    std::get<2>(key) = run;
    return key;
}

// A hasher that counts its calls and returns `blocks` digests.
ComputedBlockDigests::Hasher Counting(std::atomic<int>& calls, std::size_t blocks)
{
    return [&calls, blocks] {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_shared<const ComputedBlockDigests::Digests>(blocks);
    };
}

// Sessions asking for the same run at once wait for one hashing.
TEST(ComputedBlockDigests, ARunIsHashedOnceForEverySessionThatAsks)
{
    ComputedBlockDigests computed(1 << 20);
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (const auto digests = computed.Get(RunKey(1, 0), Counting(calls, 1024))) {
                served += digests->size() == 1024 ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(served, 8);
    EXPECT_EQ(computed.BlocksHashed(), 1024u);
}

// The least recently used runs go beyond the bound; a failed hashing is not
// kept, so the next asker tries again.
TEST(ComputedBlockDigests, HoldsAtMostItsBoundAndNoFailure)
{
    // Room for two runs of 1024 digests and their overhead, not three.
    const std::size_t run = 1024 * sizeof(network::protocol::BlockDigest);
    ComputedBlockDigests computed(2 * run + 1000);
    std::atomic<int> calls{0};
    computed.Get(RunKey(1, 0), Counting(calls, 1024));
    computed.Get(RunKey(1, 1), Counting(calls, 1024));
    computed.Get(RunKey(1, 0), Counting(calls, 1024));
    computed.Get(RunKey(1, 2), Counting(calls, 1024));
    EXPECT_EQ(calls, 3);
    EXPECT_LE(computed.BytesHeld(), 2 * run + 1000);
    // Run 1 was the least recently used: it went, run 0 stayed.
    computed.Get(RunKey(1, 0), Counting(calls, 1024));
    EXPECT_EQ(calls, 3);
    computed.Get(RunKey(1, 1), Counting(calls, 1024));
    EXPECT_EQ(calls, 4);

    int failures = 0;
    const auto failing = [&failures]() -> std::shared_ptr<const ComputedBlockDigests::Digests> {
        ++failures;
        return nullptr;
    };
    EXPECT_EQ(computed.Get(RunKey(2, 0), failing), nullptr);
    EXPECT_EQ(computed.Get(RunKey(2, 0), failing), nullptr);
    EXPECT_EQ(failures, 2);
}

} // namespace
} // namespace servertest

/*
 * Runs parallel loops with different worker counts and chunk sizes, and checks what must not
 * depend on them: each index handled once, the same error rethrown, the caller's cancellation
 * seen. The bodies may run on several threads at once, so what they share is atomic or behind a
 * lock. The later tests follow buffer storage by its address, to see when a write copies it and
 * when a released block is handed out again.
 */
#include "platform/parallel.h"
#include "platform/buffer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

TEST(ParallelFor, CoversEveryIndexOnceWithinTheWorkerCap) {
    for (const int workers : {1, 2, 6, 0}) {
        // 10007 is no multiple of the grain 7: 1429 chunks of 7 cover 10003 indices, and the last
        // 4 must not be lost or run twice.
        std::vector<std::atomic<int>> hits(10'007);
        std::atomic<int> busy = 0;
        std::atomic<int> most = 0;
        parallelFor(static_cast<int64_t>(hits.size()),
                    [&](Range range) {
                        const int now = ++busy;
                        int seen = most.load();
                        // Raises the recorded maximum without a lock. When another thread gets in
                        // first, the failed exchange loads its value into seen, and the loop ends
                        // once that is no smaller than now.
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        for (const auto i : range) ++hits[static_cast<size_t>(i)];
                        --busy;
                    },
                    {.maxWorkers = workers, .grain = 7});
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
        // The run with 0 workers names no cap, so only its coverage is checked.
        if (workers > 0) {
            EXPECT_LE(most.load(), workers);
        }
    }
}

// Whatever the workers and the chunks, the error rethrown is the one a loop
// over the indices in order meets first; chunks far past it do not run.
TEST(ParallelFor, TheEarliestErrorByIndexIsRethrownForAnyWorkersAndChunks) {
    constexpr int64_t count = 5000;
    for (const int workers : {1, 2, 4, 0})
        for (const int64_t grain : {1, 3, 64, 0}) {
            std::atomic<int64_t> ran = 0;
            std::string message;
            try {
                parallelFor(count,
                            [&](Range range) {
                                for (const auto i : range) {
                                    // Counted before the throw, so the failing index is included:
                                    // a plain loop in order would stop at 191.
                                    ++ran;
                                    // The later failures are met first by a worker that starts at them.
                                    if (i == 4100 || i == 2600 || i == 190)
                                        throw HDRError::verbatim("índice " + std::to_string(i));
                                }
                            },
                            {.maxWorkers = workers, .grain = grain});
            } catch (const HDRError& error) {
                message = error.message();
            }
            EXPECT_EQ(message, "índice 190") << workers << " workers, grain " << grain;
            // With chunks of a single index a failure leaves nothing of its own chunk undone, so
            // the count falls below 5000 only if later chunks are skipped.
            EXPECT_LT(ran.load(), count) << workers << " workers, grain " << grain;
        }
}

// A test's cut holds for every loop, whatever its options, and ends with it.
TEST(ParallelFor, ATestsChunkingCutsEveryLoopWhileItLives) {
    // Collects the ranges a loop of 100 indices is cut into. They arrive in any order and from
    // several threads, hence the lock and the sorting by start.
    const auto pieces = [](const ParallelOptions& options) {
        std::mutex lock;
        std::vector<Range> seen;
        parallelFor(
            100,
            [&](Range range) {
                const std::lock_guard hold(lock);
                seen.push_back(range);
            },
            options);
        std::ranges::sort(seen, {}, &Range::start);
        return seen;
    };
    for (const ParallelOptions options : {ParallelOptions{.maxWorkers = 1}, ParallelOptions{.grain = 50},
                                          ParallelOptions{.serialBelow = 1000}, ParallelOptions{}}) {
        {
            // Lives only in this block, so the calls after it see the usual chunking again.
            const ChunkingForTests cut(3);
            const auto seen = pieces(options);
            int64_t next = 0;
            for (const auto& range : seen) {
                // Each range must start where the one before stopped. Together with the final
                // check for 100 this rules out gaps and overlaps.
                EXPECT_EQ(range.start, next);
                EXPECT_LE(range.size(), 3);
                next = range.stop;
            }
            EXPECT_EQ(next, 100);
        }
        // One worker, or 100 indices against a serialBelow of 1000, gets the whole loop as one
        // range. For the other options the number of ranges is left open.
        if (options.maxWorkers == 1 || options.serialBelow > 0) {
            EXPECT_EQ(pieces(options).size(), 1u);
        }
    }
}

TEST(ParallelFor, WorkersSeeTheCallersCancellation) {
    std::stop_source stop;
    const CancellationScope scope(stop.get_token());
    std::atomic<bool> saw = false;
    // Requested before the loop starts, yet the last check wants a body to have run and seen it.
    // The exception thrown inside a body must also reach the caller as Cancelled.
    stop.request_stop();
    EXPECT_THROW(parallelFor(64,
                             [&](Range) {
                                 saw = cancellationRequested();
                                 checkCancellation();
                             },
                             {.grain = 1}),
                 Cancelled);
    EXPECT_TRUE(saw.load());
}

TEST(SharedBuffer, WritersDetachFromOtherOwners) {
    auto a = SharedBuffer<float>::filled(1 << 20, 1.0f);
    const auto b = a;
    // Storage is shared between a and b until this write, which gives a its own copy and leaves b
    // at 1.
    a.mutableSpan()[0] = 2;
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(a[0], 2.0f);
    auto c = a;
    // Letting c go makes a the only owner, without which the next write would copy and move the
    // address.
    c = SharedBuffer<float>();
    const float* before = a.data();
    a.mutableSpan()[1] = 3;  // sole owner again: no copy
    EXPECT_EQ(a.data(), before);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
}

TEST(StorageRecycling, ABlockLetGoServesTheNextOfItsSizeLatestFirst) {
    constexpr size_t blockFloats = size_t{4} << 20;  // 16 MB, whole huge pages
    // Addresses are kept as integers, because they are compared after the block they belonged to
    // was let go.
    const auto at = [](const SharedBuffer<float>& b) { return reinterpret_cast<uintptr_t>(b.data()); };
    // The limit of 40 MB has room for two blocks of 16 MB, which the second half of the test
    // needs.
    const StorageRecycling recycling(size_t{40} << 20);
    auto first = SharedBuffer<float>::filled(blockFloats, 1.0f);
    const auto kept = at(first);
    first = {};
    auto again = SharedBuffer<float>::uninitialized(blockFloats);
    EXPECT_EQ(at(again), kept);
    again.mutableSpan()[0] = 2;  // writable like a fresh block

    // The first block is still held by again, so this one has to lie elsewhere.
    auto other = SharedBuffer<float>::uninitialized(blockFloats);
    const auto older = at(again), newer = at(other);
    again = {};
    other = {};
    // The temporary gives its block back at the end of this statement, so both large blocks lie
    // idle when the half-sized one is asked for, and neither may be split for it.
    EXPECT_EQ(at(SharedBuffer<float>::uninitialized(blockFloats)), newer);
    auto smaller = SharedBuffer<float>::uninitialized(blockFloats / 2);  // no block of its size
    EXPECT_NE(at(smaller), older);
    EXPECT_NE(at(smaller), newer);
}

TEST(StorageRecycling, KeepingOnlyForSomeSizesKeepsTheLatestOfEach) {
    constexpr size_t blockFloats = size_t{4} << 20;  // 16 MB, whole huge pages
    const auto at = [](const SharedBuffer<float>& b) { return reinterpret_cast<uintptr_t>(b.data()); };
    const StorageRecycling recycling(size_t{100} << 20);
    auto older = SharedBuffer<float>::uninitialized(blockFloats);
    auto newer = SharedBuffer<float>::uninitialized(blockFloats);
    auto half = SharedBuffer<float>::uninitialized(blockFloats / 2);
    const auto newerAt = at(newer);
    older = {};
    newer = {};
    half = {};
    // One block of the larger size, asked for by a count that rounds to it.
    const std::array<size_t, 1> wanted{blockFloats * sizeof(float) - 100};
    // One entry keeps one block: 100 bytes less than 16 MB round up to that size, so of the two
    // such blocks the one released last stays.
    StorageRecycling::keepOnlyFor(wanted);
    auto again = SharedBuffer<float>::uninitialized(blockFloats);
    EXPECT_EQ(at(again), newerAt);
}

TEST(StorageRecycling, ALimitOfSoManyBlocksKeepsThatMany) {
    constexpr size_t bytes = (size_t{3} << 20) + 4;  // not whole huge pages
    const size_t block = StorageRecycling::blockBytes(bytes);
    EXPECT_EQ(block, size_t{4} << 20);
    EXPECT_EQ(StorageRecycling::blockBytes(100), 128u);
    const auto at = [](const SharedBuffer<float>& b) { return reinterpret_cast<uintptr_t>(b.data()); };
    // The limit is counted in rounded blocks. Each request of a little over 3 MB occupies 4 MB, so
    // twice the requested bytes would have room for one block only.
    const StorageRecycling recycling(2 * block);
    auto one = SharedBuffer<float>::uninitialized(bytes / sizeof(float) + 1);
    auto two = SharedBuffer<float>::uninitialized(bytes / sizeof(float) + 1);
    const std::set<uintptr_t> kept{at(one), at(two)};
    one = {};
    two = {};
    const auto again = SharedBuffer<float>::uninitialized(bytes / sizeof(float) + 1);
    const auto also = SharedBuffer<float>::uninitialized(bytes / sizeof(float) + 1);
    // Compared as sets, since the order in which the two blocks come back does not matter here.
    EXPECT_EQ((std::set<uintptr_t>{at(again), at(also)}), kept);
}

}  // namespace
}  // namespace tarvo

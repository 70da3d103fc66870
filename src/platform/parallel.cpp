#include "platform/parallel.h"

#include "platform/cancellation.h"

#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace tarvo {

namespace {

constexpr int largestCap = 64;

// The grain a test imposes on every loop; 0 when none does.
std::atomic<int64_t> imposedGrain = 0;

// One arena per worker cap, made on first use and kept: arenas are cheap to
// keep and costly to make for every loop.
tbb::task_arena& arenaFor(int workers) {
    static std::array<std::once_flag, largestCap + 1> made;
    static std::array<std::unique_ptr<tbb::task_arena>, largestCap + 1> arenas;
    const int slot = std::clamp(workers, 1, largestCap);
    std::call_once(made[static_cast<size_t>(slot)],
                   [&] { arenas[static_cast<size_t>(slot)] = std::make_unique<tbb::task_arena>(slot); });
    return *arenas[static_cast<size_t>(slot)];
}

}  // namespace

ChunkingForTests::ChunkingForTests(int64_t grain) : previous_(imposedGrain.exchange(std::max<int64_t>(grain, 1))) {}

ChunkingForTests::~ChunkingForTests() { imposedGrain.store(previous_); }

int processorCount() {
    // The processors this process may run on, which a container or taskset may narrow.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace detail {

void parallelForImpl(int64_t count, RangeBody body, const ParallelOptions& options) {
    if (count <= 0) return;
    const int workers = options.maxWorkers > 0 ? std::min(options.maxWorkers, processorCount()) : processorCount();
    const int64_t imposed = imposedGrain.load();
    if (imposed == 0 && (workers == 1 || count <= std::max<int64_t>(options.serialBelow, 1))) {
        body(Range{0, count});
        return;
    }
    if (imposed > 0 && workers == 1) {
        for (int64_t start = 0; start < count; start += imposed) body(Range{start, std::min(count, start + imposed)});
        return;
    }
    const int64_t grain = imposed > 0         ? imposed
                          : options.grain > 0 ? options.grain
                                              : std::max<int64_t>(1, count / (int64_t{workers} * 8));

    const std::stop_token caller = currentStopToken();
    // The error reported is that of the failing chunk that starts first, as
    // a loop over the indices in order would meet it, whatever the workers
    // and the chunks: chunks past a failure are not started, those before it
    // still run, since one of them may fail earlier.
    std::atomic<int64_t> failedAt = count;
    std::mutex errorLock;
    std::exception_ptr earliestError;

    arenaFor(workers).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int64_t>(0, count, static_cast<size_t>(grain)),
            [&](const tbb::blocked_range<int64_t>& r) {
                if (r.begin() > failedAt.load(std::memory_order_relaxed)) return;
                const CancellationScope scope(caller);
                try {
                    body(Range{r.begin(), r.end()});
                } catch (...) {
                    const std::lock_guard lock(errorLock);
                    if (!earliestError || r.begin() < failedAt.load(std::memory_order_relaxed)) {
                        earliestError = std::current_exception();
                        failedAt.store(r.begin(), std::memory_order_relaxed);
                    }
                }
            },
            tbb::simple_partitioner());
    });
    if (earliestError) std::rethrow_exception(earliestError);
}

}  // namespace detail
}  // namespace tarvo

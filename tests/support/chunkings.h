#pragma once

#include "platform/parallel.h"

#include <tbb/global_control.h>

#include <cstdint>
#include <string>

namespace tarvo::test {

// The ways the tests cut the worker pool's loops: one worker in the loop's
// own pieces and in small ones, many workers in pieces of one index, of a few
// and of the loop's own choice. A result that may not depend on the workers
// is the same under each.
struct Chunking {
    int workers = 0;    // 1, else every core
    int64_t grain = 0;  // 0 lets the loop choose
    std::string name() const {
        return std::to_string(workers) + " workers, grain " + (grain > 0 ? std::to_string(grain) : "default");
    }
};
inline constexpr Chunking chunkings[] = {{1, 0}, {1, 3}, {0, 1}, {0, 7}, {0, 0}};

// Runs f() under the chunking given.
template <class F>
auto underChunking(const Chunking& chunking, F&& f) {
    const tbb::global_control limit(
        tbb::global_control::max_allowed_parallelism,
        chunking.workers > 0 ? static_cast<size_t>(chunking.workers)
                             : tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    if (chunking.grain == 0) return f();
    const ChunkingForTests cut(chunking.grain);
    return f();
}

}  // namespace tarvo::test

#pragma once

#include "platform/parallel.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

namespace tarvo {

// Decodes the parts [0, count) of an image (tiles, strips, planes) on the
// worker pool. Each part writes only its own samples. A failure is that of
// the earliest failing part, as if the parts had been decoded one after
// another, whatever the number of workers; later parts not yet begun are
// skipped.
template <class Part>
void decodeIndependentParts(int64_t count, const Part& part) {
    std::atomic<int64_t> firstFailed = std::numeric_limits<int64_t>::max();
    std::mutex failureLock;
    std::exception_ptr failure;
    parallelFor(count,
                [&](Range range) {
                    for (const auto i : range) {
                        if (i > firstFailed.load(std::memory_order_relaxed)) return;
                        try {
                            part(i);
                        } catch (...) {
                            const std::lock_guard lock(failureLock);
                            if (i < firstFailed.load()) {
                                firstFailed.store(i);
                                failure = std::current_exception();
                            }
                            return;
                        }
                    }
                },
                {.grain = 1});
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvo

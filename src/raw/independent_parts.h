#pragma once

#include "platform/parallel.h"

#include <cstdint>

namespace tarvo {

// Decodes the parts [0, count) of an image (tiles, strips, planes) on the
// worker pool. Each part writes only its own samples. A failure is that of
// the earliest failing part, as if the parts had been decoded one after
// another, whatever the number of workers; later parts not yet begun are
// skipped.
template <class Part>
void decodeIndependentParts(int64_t count, const Part& part) {
    parallelFor(count,
                [&](Range range) {
                    for (const auto i : range) part(i);
                },
                {.grain = 1});
}

}  // namespace tarvo

#pragma once

#include <cstdint>

namespace tarvo {

// The same-colour neighbours of a sample: up to eight samples `step` away
// within its plane, the row above first. Visits each neighbour's index.
template <class Visit>
void forEachNeighbour(int64_t index, int64_t step, int64_t width, int64_t height, int64_t plane, Visit visit) {
    const int64_t base = index - index % plane;
    const int64_t row = (index % plane) / width;
    const int64_t column = (index % plane) % width;
    for (int64_t dy = -step; dy <= step; dy += step) {
        const int64_t y = row + dy;
        if (y < 0 || y >= height) continue;
        for (int64_t dx = -step; dx <= step; dx += step) {
            const int64_t x = column + dx;
            if ((dx == 0 && dy == 0) || x < 0 || x >= width) continue;
            visit(base + y * width + x);
        }
    }
}

}  // namespace tarvo

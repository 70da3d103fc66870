#pragma once

#include "calibration/stack_input.h"
#include "image/fits.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// The isolated hot pixels that stay at one sensor position while the stars
// move across a group's dithered lights.
struct AutomaticDarkMap {
    std::vector<int64_t> pixels;  // sample indices, ascending, at least `step` from every border
    std::string note;             // the summary, or why no map was made
    float minimumExcess = 0;
    int64_t step = 1;

    // Samples up to twelve lights; progress gets (done, total) before each is
    // read. A map made in vain has no pixels and its reason as note. Throws
    // the reader's errors, HDRError of the Bayer pattern, and Cancelled.
    static AutomaticDarkMap estimate(std::span<const StackLight> lights,
                                     const std::function<void(int64_t done, int64_t total)>& progress = {});

    // Repairs the calibrated light at the listed pixels that are hot in its
    // uncalibrated samples. Throws Cancelled.
    void repair(FITS& light, const FITS& uncalibrated) const;
};

}  // namespace tarvo

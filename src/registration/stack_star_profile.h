#pragma once

#include "image/fits.h"
#include "registration/alignment.h"
#include "registration/star_detection.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvo {

// The star shape of one light during a run, in pixels of the reference grid.
struct StackStarProfile {
    double fwhm = 0;  // median width
    double axisRatio = 1;
    int64_t count = 0;  // stars profiled, 8 to 48

    // The apparent area of a star, up to a constant.
    double effectiveArea() const { return fwhm * fwhm * std::sqrt(axisRatio); }
};

// The profile of the light's stars that correspond to the reference stars,
// measured on the light's own grid; nothing with fewer than 8 of them.
// Throws Cancelled.
std::optional<StackStarProfile> measureStackStarProfile(const FITS& image, const StarField& field,
                                                        std::span<const Star> reference, const Alignment& transform);

}  // namespace tarvo

#pragma once

#include "image/fits.h"
#include "registration/alignment.h"
#include "registration/star_detection.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// One star's shape on the reference grid.
struct StarShape {
    double fwhm = 0;
    double axisRatio = 1;
};

// The shape of the light's star at each reference star, by the reference
// star's index: absent where the light shows no star there or it could not
// be profiled. Throws Cancelled.
std::vector<std::optional<StarShape>> measureStarShapes(const FITS& image, const StarField& field,
                                                        std::span<const Star> reference, const Alignment& transform);

// The profile of the first 48 shapes present in `shapes` and, when `common`
// is given, in `common` too, so that two lights are compared on the same
// stars; nothing with fewer than 8 of them.
std::optional<StackStarProfile> profileOfShapes(std::span<const std::optional<StarShape>> shapes,
                                                std::span<const std::optional<StarShape>> common = {});

}  // namespace tarvo

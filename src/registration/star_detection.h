#pragma once

#include "image/fits.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo {

// A star in the stored layout of its image: x is the column, y the row in
// stored order, and integer values are pixel centres.
struct Star {
    double x = 0;
    double y = 0;
    float score = 0;  // the peak's luminance above the local background
    // The full width at half maximum from the peak's four neighbours, when it
    // lies within 1 to 12 pixels.
    std::optional<double> estimatedWidth;
};

struct StarField {
    std::vector<Star> stars;  // at most 150, brightest first, more than 12 px apart
    int64_t count = 0;        // candidates that passed every test, before thinning and the cap
    float sky = 0;            // median of the sampled luminance
    float noise = 0;          // interquartile range of the sampled luminance / 1.349
};

struct StarDetectionOptions {
    // The stricter detection of the light measurement: a higher threshold, and
    // a cancelled task ends the scan early with the stars found so far.
    bool quality = false;
    // The Bayer mosaic a one-plane image was filled from, as the analysis
    // plane is: its own samples tell hot pixels from stars. Must outlive the
    // call and have the image's size.
    const FITS* mosaic = nullptr;
};

// The stars and sky statistics of an image's luminance. Never fails.
StarField findStarField(const FITS& image, const StarDetectionOptions& options = {});
// The stars of the normal detection, as registration uses them.
std::vector<Star> findStars(const FITS& image);

}  // namespace tarvo

#pragma once

#include "image/fits.h"
#include "platform/buffer.h"
#include "platform/vector_lanes.h"
#include "stacking/stack_cache_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// The window of values kept at one sample position: x is kept when
// |x − center| ≤ limit.
struct StackClipping {
    double center = 0;
    double limit = 0;

    // Sigma clipping about the mean without the lowest and highest of n values.
    static StackClipping classic(double sum, double squares, float low, float high, int64_t count);
    // About the mean without the two lowest and the two highest, with a
    // spread from the winsorised values that the group's noise bounds below.
    // low holds the three lowest values ascending, high the three highest
    // descending; n is at least 5.
    static StackClipping robust(double sum, double squares, std::span<const float> low, std::span<const float> high,
                                int64_t count, double noise, double background);

    // The two windows for two positions side by side, each lane as the above gives it.
    struct Pair {
        DoubleLanes center;
        DoubleLanes limit;
    };
    static Pair classic(DoubleLanes sum, DoubleLanes squares, DoubleLanes low, DoubleLanes high, DoubleLanes count);
    static Pair robust(DoubleLanes sum, DoubleLanes squares, const DoubleLanes (&low)[3], const DoubleLanes (&high)[3],
                       DoubleLanes count, double noise, DoubleLanes background);
};

// The background and noise of a group's lights on the reference grid.
struct StackRejection {
    std::vector<double> background;  // per channel
    double noise = 0;

    // The centres of a 32 × 32 grid of cells over the image, row of cells after row.
    static std::vector<int64_t> locations(int64_t width, int64_t height);
    // Per channel, the median of the usable samples at the pixel locations.
    static std::vector<double> measureBackground(const FITS& image, std::span<const int64_t> locations);

    friend bool operator==(const StackRejection&, const StackRejection&) = default;
};

struct StackIntegration {
    SharedBuffer<float> pixels;
    SharedBuffer<uint8_t> quality;
    std::vector<int64_t> rejected;  // per channel, samples outside the robust window
};

struct StackIntegrationInput {
    std::span<const StackCacheFile> files;  // at least one
    std::span<const double> weights;        // one per file
    int64_t plane = 0;                      // samples per channel
    int64_t channels = 1;
    // The robust window for five values and more, present only with robust rejection.
    std::optional<StackRejection> rejection;
    // The median window for three and four values, whenever the noise was measured.
    std::optional<StackRejection> noiseModel;
    std::function<void(double)> progress;  // the share of samples integrated
};

// Every sample position's values across the group's cache files combined
// into one: unusable values left out, the rest clipped to a window about a
// robust centre and averaged with the lights' weights. Throws HDRError for
// a cache file cut short, file errors and Cancelled.
StackIntegration integrateStack(const StackIntegrationInput& input);

// Samples integrated together; about a million values whatever the number of files.
int64_t integrationChunk(int64_t files, int64_t samples);

}  // namespace tarvo

#include "image/plateau.h"
#include "support/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvo {
namespace {

// Tops on a 40 × 40 plane with no saturation flags, the only evidence their
// flatness: each uneven by 0.1 % from pixel to pixel at its top of 30,000,
// as calibration leaves a clipped top.
TEST(ClippedTop, OnlyALevelTopIsClippedWhereNoFlagsTell) {
    constexpr int64_t w = 40, h = 40, plane = w * h, centre = 20 * w + 20;
    const auto top = [](double sigma, double spread) {
        std::vector<float> pixels(plane);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const double r2 = (x - 20.0) * (x - 20.0) + (y - 20.0) * (y - 20.0);
                const double shape = sigma > 0 ? std::exp(-r2 / (2 * sigma * sigma)) : 1;
                const double sky = 1000 * (1 - shape);
                const double unevenness = 30 * spread * test::gaussianNoise(11, y * w + x);
                pixels[static_cast<size_t>(y * w + x)] = static_cast<float>(30000 * shape + sky + unevenness);
            }
        return pixels;
    };
    const struct {
        const char* name;
        double sigma;
        bool clipped;
    } cases[] = {
        {"flat", 0, true},
        // Falls by 150 (five of the noise) six pixels out: broad, but rounded.
        {"broad and rounded", 60, false},
        {"rounded", 20, false},
        // A sharp star, far narrower than the lines the levels come from.
        {"sharp star", 0.7, false},
        {"star", 1.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pixels = top(c.sigma, 1);
        const std::vector<float> peaks{*std::ranges::max_element(pixels)};
        ClippedTop tops(pixels, PlanarGrid{w, h}, {}, peaks);
        EXPECT_EQ(tops.flatAt(centre), c.clipped);
    }
}

}  // namespace
}  // namespace tarvo

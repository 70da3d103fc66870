/*
 * Checks the simulated frames that the star detection tests take as ground truth. Each test builds
 * a sky from options, asks it for frames that differ in pose, noise seed or trail, and holds the
 * frame's copies and lists against one another. Fixed stars and hot pixels belong to the sky, so
 * two frames of one sky must agree on them.
 */
#include "support/simulated_sky.h"
#include "image/bayer.h"
#include "support/chunkings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

using test::SimulatedSky;
using test::SkyOptions;

const SkyOptions busy{
    .width = 700,
    .height = 500,
    .seed = 4,
    .starCount = 60,
    .nebula = test::SkyNebula{.x = 350, .y = 250, .radius = 120, .peak = 2000, .coreRadius = 8, .corePeak = 200000},
    .vignetting = 0.3,
    .hotPixels = 20,
    .saturation = 65535,
    .bayer = "GBRG"};

TEST(SimulatedSky, SameSeedsGiveTheSameFrameOnAnyNumberOfWorkers) {
    const SimulatedSky sky(busy);
    const test::FrameOptions pose{.pose = {.dx = 3, .dy = -2, .rotation = 1}, .noiseSeed = 8};
    // The sky is rebuilt inside the lambda, so that its construction runs under the chunking too,
    // not just the rendering. Pixels are compared for exact equality.
    const auto one = test::underChunking({1, 0}, [&] { return SimulatedSky(busy).frame(pose); });
    for (const auto& chunking : test::chunkings) {
        const auto other = test::underChunking(chunking, [&] { return SimulatedSky(busy).frame(pose); });
        EXPECT_TRUE(one.image.pixels == other.image.pixels) << chunking.name();
        EXPECT_TRUE(one.noiseless.pixels == other.noiseless.pixels) << chunking.name();
    }
    EXPECT_FALSE(sky.frame({.noiseSeed = 9}).image.pixels == sky.frame({.noiseSeed = 8}).image.pixels);
    EXPECT_TRUE(sky.frame({.noiseSeed = 9}).noiseless.pixels == sky.frame({.noiseSeed = 8}).noiseless.pixels);
}

TEST(SimulatedSky, FramesCarryTheirTruth) {
    const SimulatedSky sky(busy);
    const auto frame = sky.frame({.pose = {.dx = 10, .dy = 5, .rotation = 90}});
    EXPECT_EQ(sky.stars().size(), 60u);
    EXPECT_EQ(*frame.image.value("BAYERPAT"), "GBRG");
    // Colours count red 0, green 1, blue 2, so GBRG read row by row gives 1, 2, 0, 1.
    EXPECT_EQ(BayerPattern::of(frame.image)->colors, (std::array<int, 4>{1, 2, 0, 1}));
    EXPECT_EQ(*frame.image.value("SATURATE"), "65535.0");
    // The truth carries the frame at rest onto this one.
    for (const auto& s : frame.stars) {
        bool found = false;
        for (const auto& r : sky.stars()) {
            const auto p = frame.truth.point({r.x, r.y});
            found |= std::hypot(p.x - s.x, p.y - s.y) < 1e-9;
        }
        EXPECT_TRUE(found);
        // The flux of a round Gaussian is 2πσ² times its peak: FWHM 3 gives σ ≈ 1.274, so about
        // 10.2 times the peak.
        EXPECT_NEAR(s.flux, 2 * M_PI * std::pow(3 / 2.35482, 2) * s.peak, 1e-6 * s.flux);
    }
    // The nebula's core clips; hot pixels sit on the noisy frame only.
    const auto centre = static_cast<size_t>(frame.truth.point({350, 250}).y) * 700 +
                        static_cast<size_t>(frame.truth.point({350, 250}).x);
    // The index truncates the moved centre to a whole pixel, less than one pixel off along each
    // axis.
    EXPECT_EQ(frame.noiseless.pixels[centre], 65535);
    ASSERT_EQ(frame.hotPixels.size(), 20u);
    EXPECT_EQ(frame.image.pixels[static_cast<size_t>(frame.hotPixels[0])], 60000);
    // Vignetting darkens the corners.
    EXPECT_LT(frame.noiseless.pixels[0], 0.75 * frame.noiseless.pixels[350 + 2 * 700]);
}

TEST(SimulatedSky, HotPixelsOfVariedLevelsAndTrails) {
    const SimulatedSky sky(SkyOptions{.width = 400,
                                      .height = 300,
                                      .starCount = 0,
                                      .sky = 1000,
                                      .noise = 0,
                                      .hotPixels = 50,
                                      .hotAboveSky = std::array<double, 2>{600, 18000},
                                      .hotCells = 5});
    const auto frame = sky.frame({.trail = test::SkyTrail{.x = 0, .y = 100, .angle = 0, .fwhm = 3, .peak = 40000}});
    // Hot pixels between their levels above the sky, the same in every frame;
    // each cell is four of them.
    ASSERT_EQ(frame.hotPixels.size(), 70u);
    EXPECT_EQ(frame.hotPixels, sky.frame().hotPixels);
    for (const auto i : frame.hotPixels) {
        // Read from the trailless copy, as the trail would add to hot pixels near row 100. Without
        // stars or noise, what exceeds 1000 is the defect's own level.
        const float above = frame.trailless.pixels[static_cast<size_t>(i)] - 1000;
        EXPECT_GE(above, 600 - 0.5);
        EXPECT_LE(above, 18000 + 0.5);
    }
    // The cells follow the 50 single pixels, four entries each: 51 is right of 50, and 52 is one
    // row of 400 below it.
    EXPECT_EQ(frame.hotPixels[51], frame.hotPixels[50] + 1);
    EXPECT_EQ(frame.hotPixels[52], frame.hotPixels[50] + 400);
    // The trail, on the frame and not on its trailless copy, falls to half its peak 1.5 pixels across.
    const auto at = [&](const FITS& image, int64_t x, int64_t y) {
        return image.pixels[static_cast<size_t>(y * 400 + x)];
    };
    // The trail runs level along row 100, so any column serves that has no hot pixel in the two
    // rows read.
    int64_t x = 0;
    while (std::ranges::count(frame.hotPixels, 100 * 400 + x) || std::ranges::count(frame.hotPixels, 101 * 400 + x))
        ++x;
    EXPECT_FLOAT_EQ(at(frame.image, x, 100), 41000);
    // One pixel off the axis a Gaussian of half width 1.5 keeps 2^-(1/1.5)² = 2^(-4/9) ≈ 0.735 of
    // its peak, about 30,395 with the sky.
    EXPECT_NEAR(at(frame.noiseless, x, 101), 1000 + 40000 * std::exp2(-4.0 / 9), 0.5);
    EXPECT_EQ(at(frame.trailless, x, 100), 1000);
}

}  // namespace
}  // namespace tarvo

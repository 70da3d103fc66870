// Star detection over whole simulated fields: the sky under a glow to the
// very edge of the frame, and trailed stars that clip.

#include "image/bayer.h"
#include "registration/star_detection.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

using test::SimulatedSky;
using test::SkyOptions;

// A glow across the frame, as the moon or a town lights a cloud with, raises
// the sky steadily toward one side: the local sky follows it to the very
// edge, so the bright edge reads as sky, not as a row of stars (it once
// gave over a thousand candidates where 30 stars lie).
TEST(StarDetection, AGlowAcrossTheFrameLeavesItsEdgesWithoutStars) {
    const struct {
        uint64_t seed;
        int64_t width, height;
        std::array<double, 2> glow;
        double offset;  // of the sky at the top left
    } cases[] = {
        {70, 640, 480, {6000, 2000}, 3000}, {71, 600, 450, {-4000, 5000}, 5000}, {72, 1000, 700, {1000, -6000}, 7000}};
    for (const auto& c : cases) {
        const SimulatedSky sky(SkyOptions{.width = c.width, .height = c.height, .seed = c.seed, .starCount = 30});
        const auto frame = sky.frame({.transparency = 0.3, .skyOffset = c.offset, .skyGlow = c.glow});
        for (const bool quality : {false, true}) {
            SCOPED_TRACE(testing::Message() << "seed " << c.seed << (quality ? ", quality" : ", normal"));
            const auto field = findStarField(frame.image, {.quality = quality});
            EXPECT_LE(field.count, 45);
            const auto nearEdge = std::ranges::count_if(field.stars, [&](const Star& s) {
                const auto w = static_cast<double>(c.width), h = static_cast<double>(c.height);
                return s.x < 33 || s.y < 33 || s.x > w - 33 || s.y > h - 33;
            });
            const auto trulyNearEdge = std::ranges::count_if(frame.stars, [&](const test::SkyStar& s) {
                const auto w = static_cast<double>(c.width), h = static_cast<double>(c.height);
                return s.x < 33 || s.y < 33 || s.x > w - 33 || s.y > h - 33;
            });
            EXPECT_LE(nearEdge, trulyNearEdge + 2);
        }
    }
}

// A light trailed by the mount over a rich field that clips at 12 bits: its
// brightest stars are stars, however long, and along the sensor's rows and
// columns too, where a star narrower than two pixels across once lost its
// clipped top to the test against blocks of hot pixels. As the first light
// of a run, such a light cost the run almost every other light.
TEST(StarDetection, ATrailedLightKeepsItsBrightestStarsAtAnyAngle) {
    for (const std::string bayer : {"", "RGGB"}) {
        const SimulatedSky sky(test::clippedDenseField(63, bayer));
        for (const double angle : {0.0, 15.0, 45.0, 75.0, 90.0}) {
            SCOPED_TRACE(testing::Message()
                         << (bayer.empty() ? "mono" : "colour") << ", trailed at " << angle << " degrees");
            const auto frame = sky.frame({.elongation = 3, .elongationAngle = angle});
            const auto image = bayer.empty()
                                   ? frame.image
                                   : BayerPattern::of(frame.image)->reveal(frame.image, BayerDemosaicing::bilinear);
            const auto stars = findStars(image);
            auto brightest = frame.stars;
            std::erase_if(brightest, [&](const test::SkyStar& s) {
                return s.x < 12 || s.y < 12 || s.x > static_cast<double>(image.width) - 12 ||
                       s.y > static_cast<double>(image.height) - 12;
            });
            std::ranges::sort(brightest,
                              [](const test::SkyStar& a, const test::SkyStar& b) { return a.flux > b.flux; });
            brightest.resize(20);
            const auto found = std::ranges::count_if(brightest, [&](const test::SkyStar& truth) {
                return std::ranges::any_of(stars,
                                           [&](const Star& s) { return std::hypot(s.x - truth.x, s.y - truth.y) < 1; });
            });
            EXPECT_GE(found, 15);
        }
    }
}

}  // namespace
}  // namespace tarvo

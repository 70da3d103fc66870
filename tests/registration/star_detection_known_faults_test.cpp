// Frames that star detection still reads wrongly, each test disabled until
// detection reads it: what the frame is, what is found today, and what that
// costs the analysis and the run.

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
// the sky steadily toward one side: the local sky must follow it to the very
// edge of the frame, or the edge reads as a row of stars.
// Disabled until the local sky follows a gradient past the centres of the
// outermost tiles: today it stays level there, so that a glow of 6,000 ADU
// across 640 px (9 ADU a pixel, about one noise unit) leaves the sky some
// hundreds of ADU too low along the bright edge. Both detections then count
// well over a thousand candidates where 30 stars lie, most of them within a
// tile's half-width of the edge; the light measurement grades such a light,
// the one most behind cloud, "Apta" with more stars than any clear light, and
// a light with a fainter glow profiles edge noise as its sharpest stars, so
// that the choice of the reference by quality takes it.
TEST(StarDetection, DISABLED_AGlowAcrossTheFrameLeavesItsEdgesWithoutStars) {
    const SimulatedSky sky(SkyOptions{.width = 640, .height = 480, .seed = 70, .starCount = 30});
    const auto frame = sky.frame({.transparency = 0.3, .skyOffset = 3000, .skyGlow = {6000, 2000}});
    for (const bool quality : {false, true}) {
        SCOPED_TRACE(quality ? "quality" : "normal");
        const auto field = findStarField(frame.image, {.quality = quality});
        EXPECT_LE(field.count, 45);
        const auto nearEdge = std::ranges::count_if(field.stars, [&](const Star& s) {
            return s.x > static_cast<double>(frame.image.width) - 33 ||
                   s.y > static_cast<double>(frame.image.height) - 33;
        });
        EXPECT_LE(nearEdge, 3);
    }
}

// A light trailed by the mount along a row or a column of the sensor, over a
// rich field that clips at 12 bits: its brightest stars are stars, however
// long. Disabled until detection keeps them: today, with stars three times
// longer than wide within some 15 degrees of either axis, the clipped ones
// are dropped (those at 30 or 60 degrees are kept), so that the capped list
// holds fainter stars than a round light's and the two share few or none.
// As the first light of a run, such a light costs the run almost every other
// light ("No pude verificar una alineación fiable…"): 1 of 6 stacked with
// the trail along the rows or the columns.
TEST(StarDetection, DISABLED_ATrailAlongTheSensorsAxesKeepsTheBrightestStars) {
    const SimulatedSky sky(test::clippedDenseField(63));
    for (const double angle : {0.0, 15.0, 75.0, 90.0}) {
        SCOPED_TRACE(testing::Message() << "trailed at " << angle << " degrees");
        const auto frame = sky.frame({.elongation = 3, .elongationAngle = angle});
        const auto stars = findStars(frame.image);
        auto brightest = frame.stars;
        std::erase_if(brightest, [&](const test::SkyStar& s) {
            return s.x < 12 || s.y < 12 || s.x > static_cast<double>(frame.image.width) - 12 ||
                   s.y > static_cast<double>(frame.image.height) - 12;
        });
        std::ranges::sort(brightest, [](const test::SkyStar& a, const test::SkyStar& b) { return a.flux > b.flux; });
        brightest.resize(20);
        const auto found = std::ranges::count_if(brightest, [&](const test::SkyStar& truth) {
            return std::ranges::any_of(stars,
                                       [&](const Star& s) { return std::hypot(s.x - truth.x, s.y - truth.y) < 1; });
        });
        EXPECT_GE(found, 15);
    }
}

}  // namespace
}  // namespace tarvo

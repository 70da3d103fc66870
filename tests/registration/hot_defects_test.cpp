// Hot pixels and 2 × 2 cells of them, bright or clipped at the sensor's
// level, on a mono light that has no dark to tell them by: they must be told
// from stars by their shape, the sky beside them, whether the reader flagged
// them saturated or not.

#include "registration/star_detection.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tarvo {
namespace {

// A bright 2 × 2 cell of hot pixels (20,000 ADU above the sky and up, clipped
// or not) with the sky right beside it is no star, however bright: once 12 of
// the first stars with 30 cells, 34 with 80, and a night of such lights then
// aligned a starless light behind thick cloud on its defects. A cell that a
// hot pixel or a star touches is no longer a cell of 2 × 2 alone, and a few
// such may stay among hundreds (of 11 to 72 before).
TEST(HotDefects, ClippedHotCellsAreNoStars) {
    const struct {
        uint64_t seed;
        int cells;
        std::optional<float> saturation;
        int most;  // defects among the stars at most
    } cases[] = {
        {11, 0, 50000, 0},         {11, 30, 50000, 0},        {11, 80, 50000, 0},        {12, 30, 50000, 3},
        {12, 80, 50000, 3},        {13, 30, 50000, 3},        {13, 80, 50000, 3},        {14, 80, 50000, 3},
        {11, 30, std::nullopt, 3}, {11, 80, std::nullopt, 3}, {12, 80, std::nullopt, 3}, {13, 30, std::nullopt, 3},
        {13, 80, std::nullopt, 3}, {14, 80, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.cells << " cells"
                                        << (c.saturation ? ", clipped" : ""));
        const test::SimulatedSky sky(test::SkyOptions{.width = 640,
                                                      .height = 432,
                                                      .seed = c.seed,
                                                      .starCount = 110,
                                                      .hotPixels = 4 * c.cells,
                                                      .hotAboveSky = std::array<double, 2>{20000, 90000},
                                                      .hotCells = c.cells,
                                                      .saturation = c.saturation});
        const auto frame = sky.frame({.noiseSeed = 1});
        test::TemporaryFolder folder;
        test::writeFloatFITS(folder / "light.fits", frame.image);
        const auto light = FITS::read(folder / "light.fits", {.detectSaturation = true});
        ASSERT_EQ(light.quality.has_value(), c.saturation.has_value());
        int defects = 0;
        for (const auto& star : findStars(light)) {
            const bool onSky = std::ranges::any_of(frame.stars, [&](const test::SkyStar& truth) {
                return std::hypot(truth.x - star.x, truth.y - star.y) < 3;
            });
            if (!onSky) ++defects;
        }
        EXPECT_LE(defects, c.most);
    }
}

}  // namespace
}  // namespace tarvo

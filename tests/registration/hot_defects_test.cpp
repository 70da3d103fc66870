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

namespace tarvo {
namespace {

// Fails: a bright 2 × 2 cell of hot pixels (20,000 ADU above the sky and up,
// clipped or not) with the sky right beside it is taken for a star and, as
// bright as it is, ranks among the first stars of the list: 12 of them with
// 30 cells, 34 with 80. On a night of such lights a starless
// light behind thick cloud is then aligned on the defects and stacked, and
// a colour night loses precision (0.008 px from the truth without defects,
// 0.027 to 0.042 px with 400 to 800 of them).
TEST(HotDefects, DISABLED_ClippedHotCellsAreNoStars) {
    for (const int cells : {0, 30, 80}) {
        SCOPED_TRACE(testing::Message() << cells << " cells");
        const test::SimulatedSky sky(test::SkyOptions{.width = 640,
                                                      .height = 432,
                                                      .seed = 11,
                                                      .starCount = 110,
                                                      .hotPixels = 4 * cells,
                                                      .hotAboveSky = std::array<double, 2>{20000, 90000},
                                                      .hotCells = cells,
                                                      .saturation = 50000});
        const auto frame = sky.frame({.noiseSeed = 1});
        test::TemporaryFolder folder;
        test::writeFloatFITS(folder / "light.fits", frame.image);
        const auto light = FITS::read(folder / "light.fits", {.detectSaturation = true});
        ASSERT_TRUE(light.quality);
        int defects = 0;
        for (const auto& star : findStars(light)) {
            const bool onSky = std::ranges::any_of(frame.stars, [&](const test::SkyStar& truth) {
                return std::hypot(truth.x - star.x, truth.y - star.y) < 3;
            });
            if (!onSky) ++defects;
        }
        EXPECT_EQ(defects, 0);
    }
}

}  // namespace
}  // namespace tarvo

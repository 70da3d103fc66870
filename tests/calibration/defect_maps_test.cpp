/*
 * Checks two ways of locating a sensor's faulty pixels and mending them in lights: CosmeticMap
 * works from a thermal image and a flat, AutomaticDarkMap from the dithered lights themselves. The
 * tests plant defects at known places, build the map, compare its pixels and Spanish note, and
 * then repair an image whose right values are known. Positions are single indexes, row times width
 * plus column. The cosmetic tests stay in memory, while the automatic ones write their lights to
 * disk and read them back as StackLight.
 */
#include "calibration/automatic_dark_map.h"
#include "calibration/cosmetic_map.h"
#include "calibration/prepared_calibration.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

using test::Noise;
using test::SensorModel;

class CosmeticMapTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CosmeticMapTest, FindsAndRepairsHotColdAndFlatDefects) {
    SensorModel sensor;
    sensor.width = 128;
    sensor.height = 96;
    sensor.bayer = GetParam();
    const int64_t w = sensor.width;
    // Under a Bayer pattern the nearest sample of the same colour is two away, otherwise one.
    // Positions built with step therefore stay same-colour neighbours in both runs.
    const int64_t step = sensor.bayer.empty() ? 1 : 2;
    // In a corner, by the last column, on either side of where the scan's
    // stretches of 64 samples meet, and beside a sample that is no number.
    const std::vector<int64_t> hot = {20 * w + 30,        50 * w + 71,        0 * w + 0,  30 * w + 127,
                                      60 * w + 64 + step, 60 * w + 65 + step, 10 * w + 40};
    const std::vector<int64_t> cold = {40 * w + 90};
    const std::vector<int64_t> dusty = {70 * w + 20, 80 * w + 100};

    FITS thermal = test::darkFrame(sensor, 300, 1);
    auto t = thermal.pixels.mutableSpan();
    // Subtracting the model's own bias leaves the thermal signal, which is what build takes as its
    // thermal image.
    for (int64_t i = 0; i < thermal.sampleCount(); ++i)
        t[static_cast<size_t>(i)] -= static_cast<float>(sensor.biasAt(i));
    for (const auto i : hot) t[static_cast<size_t>(i)] += 3000;
    // This sits one step from the last hot pixel. The scan must still find that pixel, and must
    // not list the NaN itself as a defect.
    t[static_cast<size_t>(10 * w + 40 + step)] = NAN;
    for (const auto i : cold) t[static_cast<size_t>(i)] -= 3000;
    FITS flat = test::flatFrame(sensor, 2, Noise::none);
    auto f = flat.pixels.mutableSpan();
    for (int64_t i = 0; i < flat.sampleCount(); ++i) f[static_cast<size_t>(i)] -= static_cast<float>(sensor.biasAt(i));
    for (const auto i : dusty) f[static_cast<size_t>(i)] *= 0.5f;
    f[static_cast<size_t>(hot[0])] *= 0.5f;  // defective in both: listed once, as thermal

    const auto map = CosmeticMap::build({.thermal = &thermal, .flat = &flat, .bayer = !sensor.bayer.empty()});
    ASSERT_TRUE(map);
    std::vector<int64_t> expected = hot;
    expected.insert(expected.end(), cold.begin(), cold.end());
    expected.insert(expected.end(), dusty.begin(), dusty.end());
    // The map lists its pixels in ascending order, whereas this list was joined by kind. It holds
    // 7 + 1 + 2 = 10 entries; hot[0], faulty in both images, must not make it 11.
    std::ranges::sort(expected);
    EXPECT_EQ(map->pixels, expected);
    EXPECT_EQ(
        map->note,
        "Corrección cosmética · 10 píxeles reparados (7 calientes y 1 fríos en el dark, 2 defectuosos en el flat).");

    // A light whose defects stand out is repaired from its same-colour neighbours.
    FITS light = test::makeImage(w, sensor.height, 1, [&](int64_t i) { return 1000.0f + static_cast<float>(i % 7); });
    auto l = light.pixels.mutableSpan();
    for (const auto i : expected) l[static_cast<size_t>(i)] = 40000;
    l[static_cast<size_t>(hot[1])] = NAN;  // not usable: left as it is
    map->repair(light);
    for (const auto i : expected) {
        if (i == hot[1]) {
            EXPECT_TRUE(std::isnan(light.pixels[static_cast<size_t>(i)]));
            continue;
        }
        // Good samples run from 1000 to 1006, so a median of them passes, while a single 40000 let
        // into an average would not.
        EXPECT_NEAR(light.pixels[static_cast<size_t>(i)], 1003, 4) << "sample " << i;
    }

    // An image of another size is left alone.
    FITS other = test::makeImage(64, 64, 1, [](int64_t) { return 5.0f; });
    // The map was made for 128 × 96. Its index 80 * 128 + 100 = 10340 lies past the 4096 samples
    // of this image, so the size has to be compared before an index is used.
    map->repair(other);
    EXPECT_EQ(other.pixels[0], 5);
}

INSTANTIATE_TEST_SUITE_P(MonoAndBayer, CosmeticMapTest, ::testing::Values("", "RGGB"));

TEST(CosmeticMap, NothingWithoutImagesAndACapOnTheMostEvident) {
    EXPECT_FALSE(CosmeticMap::build({}));
    // Every other sample hot: far more than 1 % of 50 × 50.
    const FITS speckled = test::makeImage(50, 50, 1, [](int64_t i) {
        return (i % 50 + i / 50) % 7 == 0 ? 5000.0f + static_cast<float>(i) : 10.0f + static_cast<float>(i % 3);
    });
    const auto map = CosmeticMap::build({.thermal = &speckled});
    ASSERT_TRUE(map);
    // One percent of 2500 samples is 25, yet 32 are kept, so on an image this small the cap is not
    // the bare percentage.
    EXPECT_EQ(map->pixels.size(), 32u);
    EXPECT_TRUE(map->note.ends_with(", limitado al 1 % más evidente.")) << map->note;
    // The cap picks by strength, but the result must still be in index order.
    EXPECT_TRUE(std::ranges::is_sorted(map->pixels));
}

TEST(CosmeticMap, NeighbourMedianLeavesOutDefectsAndNeedsThree) {
    const std::vector<float> samples = {1, 2, 3, 4, 100, 6, 7, 8, 9};
    const auto none = [](int64_t) { return false; };
    EXPECT_EQ(*CosmeticMap::neighbourMedian(samples, 4, 1, 3, 3, 9, none), 5);  // mean of 4 and 6
    const auto corner = CosmeticMap::neighbourMedian(samples, 0, 1, 3, 3, 9, none);
    EXPECT_EQ(*corner, 4);  // 2, 4, 100
    // Leaving out index 4, the 100, leaves the corner with 2 and 4, one short of the three values
    // needed.
    EXPECT_FALSE(CosmeticMap::neighbourMedian(samples, 0, 1, 3, 3, 9, [](int64_t i) { return i == 4; }));
}

// Dithered lights of one sky with hot pixels fixed on the sensor.
class AutomaticDarkMapTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;

    // Writes and reads back count lights whose offsets walk a 3 × 3 grid: with a dither of 14,
    // light 3 sits at dx 0, dy 14 and has noise seed 4. A dither of 0 puts them all in the same
    // place. A second call in one test overwrites the files of the first.
    std::vector<StackLight> lights(const test::SimulatedSky& sky, int count, double dither) {
        std::vector<StackLight> result;
        for (int k = 0; k < count; ++k) {
            const test::FramePose pose{.dx = dither * (k % 3), .dy = dither * (k / 3 % 3)};
            const auto frame = sky.frame({.pose = pose, .noiseSeed = static_cast<uint64_t>(k + 1)});
            const auto path = folder / ("light-" + std::to_string(k) + ".fits");
            test::writeFloatFITS(path, frame.image);
            result.push_back(StackLight::read(path));
        }
        return result;
    }
};

TEST_F(AutomaticDarkMapTest, FindsTheSensorsHotPixelsAndRepairsThem) {
    const test::SimulatedSky sky({.width = 384, .height = 288, .seed = 5, .starCount = 70, .hotPixels = 25});
    const auto group = lights(sky, 8, 14);
    std::vector<std::pair<int64_t, int64_t>> calls;
    const auto map =
        AutomaticDarkMap::estimate(group, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });

    const auto truth = sky.frame().hotPixels;
    int64_t inside = 0;
    // Hot pixels on the outermost rows and columns are left out of the count that the map has to
    // reach.
    for (const auto i : truth)
        if (i % 384 >= 1 && i % 384 < 383 && i / 384 >= 1 && i / 384 < 287) ++inside;
    ASSERT_FALSE(map.pixels.empty()) << map.note;
    // The two checks differ in strictness: a pixel wrongly listed fails the test, while up to a
    // fifth of the inner hot pixels may be missed. With 25 inside, 20 are enough.
    for (const auto i : map.pixels) EXPECT_NE(std::ranges::find(truth, i), truth.end()) << "not a hot pixel: " << i;
    EXPECT_GE(static_cast<int64_t>(map.pixels.size()), inside * 8 / 10);
    EXPECT_TRUE(map.note.starts_with("Dark automático · " + std::to_string(map.pixels.size()) +
                                     " píxeles calientes detectados · "))
        << map.note;
    EXPECT_EQ(calls.front(), (std::pair<int64_t, int64_t>{1, 8}));

    const FITS raw = FITS::read(group[3].url);
    FITS repaired = raw;
    map.repair(repaired, raw);
    // Pose and seed must match what lights() used for group[3]. The tolerance of 80 leaves room
    // for noise, which the repaired image has and this one lacks.
    const auto clean = sky.frame({.pose = {.dx = 0, .dy = 14}, .noiseSeed = 4}).noiseless;
    for (const auto i : map.pixels)
        EXPECT_NEAR(repaired.pixels[static_cast<size_t>(i)], clean.pixels[static_cast<size_t>(i)], 80) << i;
}

TEST_F(AutomaticDarkMapTest, SaysWhyNoMapWasMade) {
    const test::SimulatedSky sky({.width = 256, .height = 192, .seed = 9, .starCount = 50, .hotPixels = 10});
    EXPECT_EQ(AutomaticDarkMap::estimate(lights(sky, 3, 14)).note,
              "Dark automático omitido · se necesitan al menos cuatro lights en posiciones distintas.");
    // Five lights pass the minimum of four, so the lack of movement is the reason left. Without it
    // a star stays on the same pixels, just as a hot pixel does.
    const auto still = AutomaticDarkMap::estimate(lights(sky, 5, 0));
    EXPECT_TRUE(still.pixels.empty());
    EXPECT_EQ(still.note, "Dark automático omitido · las estrellas no se desplazaron lo suficiente entre las tomas.");
}

}  // namespace
}  // namespace tarvo

#include "registration/normalization.h"
#include "platform/cancellation.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

using test::SimulatedSky;
using test::SkyOptions;

FITS withFlags(FITS image) {
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    return image;
}

// The image's samples as gain × sample + offset.
FITS scaled(FITS image, float gain, float offset) {
    for (auto& v : image.pixels.mutableSpan()) v = gain * v + offset;
    return image;
}

struct Field {
    SimulatedSky sky{SkyOptions{.width = 800, .height = 600, .starCount = 100}};
    FITS reference = withFlags(sky.frame().image);
    std::vector<Star> stars = findStars(reference);
    LightNormalization normalization{reference, stars};
    FITS other(uint64_t seed) const { return withFlags(sky.frame({.noiseSeed = seed}).image); }
};

TEST(Normalization, RecoversGainAndSkyOffset) {
    const Field field;
    EXPECT_GE(field.normalization.referenceStarCount(), 60);
    EXPECT_LE(field.normalization.apertures().size(), 96u);
    const auto correction = field.normalization.correction(scaled(field.other(2), 0.8f, 50));
    ASSERT_TRUE(correction);
    EXPECT_NEAR(correction->gain, 1.25, 0.0125);
    ASSERT_EQ(correction->offsets.size(), 1u);
    EXPECT_NEAR(correction->offsets[0], -62.5, 3);
    EXPECT_GE(correction->stars, 8);

    const auto brighter = field.normalization.correction(scaled(field.other(3), 2, 0));
    ASSERT_TRUE(brighter);
    EXPECT_NEAR(brighter->gain, 0.5, 0.005);
    EXPECT_FALSE(field.normalization.correction(scaled(field.other(4), 3, 0)));  // gain 1/3 is implausible
    EXPECT_FALSE(
        field.normalization.correction(withFlags(test::planarImage(800, 500, 1, std::vector<float>(400000, 1)))));
}

TEST(Normalization, ApertureSizesAndSpacing) {
    const auto flat = withFlags(test::planarImage(400, 300, 1, std::vector<float>(120000, 100)));
    const auto apertures = [&](std::vector<Star> stars) { return LightNormalization(flat, stars).apertures(); };
    const auto radii = apertures({{.x = 50, .y = 50},
                                  {.x = 150, .y = 50, .estimatedWidth = 1},
                                  {.x = 250, .y = 50, .estimatedWidth = 9},
                                  {.x = 100.5, .y = 150.5, .estimatedWidth = 3}});
    ASSERT_EQ(radii.size(), 4u);
    // Wide enough for a light whose stars are twice the reference's.
    EXPECT_EQ(radii[0].radius, 9);
    EXPECT_EQ(radii[1].radius, 4);
    EXPECT_EQ(radii[2].radius, 14);
    EXPECT_EQ(radii[3].radius, 11);
    EXPECT_EQ(radii[3].x, 101);  // halves round away from zero
    EXPECT_EQ(apertures({{.x = 50, .y = 50}, {.x = 71, .y = 50}}).size(), 1u);
    EXPECT_EQ(apertures({{.x = 50, .y = 50}, {.x = 72, .y = 50}}).size(), 2u);
    EXPECT_TRUE(apertures({{.x = 9, .y = 50}, {.x = 390.5, .y = 50}}).empty());  // too close to an edge

    std::vector<Star> many;
    for (int k = 0; k < 120; ++k) many.push_back({.x = 20.0 + 24 * (k % 15), .y = 20.0 + 30 * (k / 15)});
    const auto kept = apertures(many);
    ASSERT_EQ(kept.size(), 96u);
    EXPECT_EQ(kept.back().x, many[95].x);

    // Sky locations at the centres of a 32 × 32 grid, clear of the apertures.
    const LightNormalization empty(flat, {});
    ASSERT_EQ(empty.skyLocations().size(), 1024u);
    EXPECT_EQ(empty.skyLocations()[0], 4 * 400 + 6);
    EXPECT_EQ(empty.referenceSky()[0], 100);
    EXPECT_EQ(LightNormalization(flat, std::vector<Star>{{.x = 6, .y = 14}}).skyLocations().size(), 1024u);
    EXPECT_EQ(LightNormalization(flat, std::vector<Star>{{.x = 20, .y = 20}}).skyLocations().size(), 1018u);
}

// Lights whose stars are softer than the reference's, up to twice as wide,
// keep their flux inside the apertures.
TEST(Normalization, SofterLightsGetTheirTrueGain) {
    const SimulatedSky sky(SkyOptions{.width = 800, .height = 600, .starCount = 100, .fwhm = 3.2});
    const auto reference = withFlags(sky.frame().image);
    const LightNormalization normalization(reference, findStars(reference));
    const struct {
        double width, transparency;
    } cases[] = {{3.2, 0.6}, {4.0, 1}, {4.8, 1}, {5.6, 1}, {6.4, 1}, {6.4, 0.6}};
    for (const auto& c : cases) {
        const auto light =
            withFlags(sky.frame({.fwhmScale = c.width / 3.2, .transparency = c.transparency, .noiseSeed = 5}).image);
        const auto correction = normalization.correction(light);
        ASSERT_TRUE(correction) << c.width;
        EXPECT_NEAR(correction->gain * c.transparency, 1, 0.01) << c.width << " " << c.transparency;
    }
}

TEST(Normalization, StarsThatCannotBeMeasuredAreLeftOut) {
    const Field field;
    auto saturated = field.reference;
    auto flags = saturated.quality->mutableSpan();
    auto pixels = saturated.pixels.mutableSpan();
    const auto& apertures = field.normalization.apertures();
    // A flagged sample in the first aperture, a NaN in the second, a flat top on the third.
    const auto centre = [&](size_t k) { return static_cast<size_t>(apertures[k].y * 800 + apertures[k].x); };
    flags[centre(0) + 1] = PixelQuality::saturated;
    pixels[centre(1) - 800] = NAN;
    const float top = pixels[centre(2)];
    pixels[centre(2) + 1] = top;
    pixels[centre(2) - 1] = top;
    const LightNormalization damaged(saturated, field.stars);
    ASSERT_EQ(damaged.apertures().size(), apertures.size());
    EXPECT_FALSE(damaged.fluxes()[0]);
    EXPECT_FALSE(damaged.fluxes()[1]);
    EXPECT_FALSE(damaged.fluxes()[2]);
    EXPECT_TRUE(damaged.fluxes()[3]);
    EXPECT_EQ(damaged.referenceStarCount(), field.normalization.referenceStarCount() - 3);
}

TEST(Normalization, NeedsEightStarsAndSixtyFourSkySamples) {
    const Field field;
    const std::vector<Star> seven(field.stars.begin(), field.stars.begin() + 7);
    const LightNormalization few(field.reference, seven);
    EXPECT_FALSE(few.correction(field.other(5)));

    // All but 63 or 64 sky locations flagged in the light.
    const auto& locations = field.normalization.skyLocations();
    for (const size_t usable : {63u, 64u}) {
        auto light = field.other(6);
        auto flags = light.quality->mutableSpan();
        for (size_t i = usable; i < locations.size(); ++i)
            flags[static_cast<size_t>(locations[i])] = PixelQuality::invalid;
        EXPECT_EQ(field.normalization.correction(light).has_value(), usable == 64) << usable;
    }
}

TEST(Normalization, CorrectionRewritesOnlyUsableSamples) {
    const Correction correction{.gain = 2, .offsets = {10, -5}};
    std::vector<float> pixels{1, 2, NAN, 3e38f, 4, 5};
    std::vector<uint8_t> flags{0, PixelQuality::saturated, 0, 0, PixelQuality::rejectedSaturation, 1};
    correction.apply(pixels, flags, 3);
    EXPECT_EQ(pixels[0], 12);
    EXPECT_EQ(pixels[1], 2);  // saturated: left alone
    EXPECT_TRUE(std::isnan(pixels[2]));
    EXPECT_EQ(flags[2], 0);
    EXPECT_TRUE(std::isnan(pixels[3]));  // 6e38 is no float
    EXPECT_EQ(flags[3], PixelQuality::invalid);
    EXPECT_EQ(pixels[4], 3);
    EXPECT_EQ(pixels[5], 5);

    // Near the top of the float range a sample is narrowed exactly as it is corrected.
    std::vector<float> large{1.7e38f, -1.7e38f, 1.6e38f};
    std::vector<uint8_t> usable(3, 0);
    Correction{.gain = 2, .offsets = {0}}.apply(large, usable, 3);
    EXPECT_EQ(large,
              (std::vector<float>{static_cast<float>(2 * double{1.7e38f}), static_cast<float>(-2 * double{1.7e38f}),
                                  static_cast<float>(2 * double{1.6e38f})}));
    EXPECT_EQ(usable, std::vector<uint8_t>(3, 0));

    std::stop_source stop;
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(correction.apply(pixels, flags, 3), Cancelled);
}

}  // namespace
}  // namespace tarvo

#include "registration/normalization.h"
#include "platform/cancellation.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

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
    // A gain of 1/3 is implausible: the sky alone is matched.
    const auto implausible = field.normalization.correction(scaled(field.other(4), 3, 0));
    ASSERT_TRUE(implausible);
    EXPECT_TRUE(implausible->skyOnly);
    EXPECT_EQ(implausible->gain, 1);
    EXPECT_EQ(implausible->stars, 0);
    EXPECT_FALSE(brighter->skyOnly);
    EXPECT_FALSE(
        field.normalization.correction(withFlags(test::planarImage(800, 500, 1, std::vector<float>(400000, 1)))));
}

// A glow across the light, 60 units from corner to corner against a noise
// of 10, is matched with the gain; a flat sky keeps a flat offset.
TEST(Normalization, MatchesAGlowAcrossTheLight) {
    const Field field;
    auto light = scaled(field.other(7), 0.8f, 0);
    const auto pixels = light.pixels.mutableSpan();
    for (int64_t y = 0; y < 600; ++y)
        for (int64_t x = 0; x < 800; ++x)
            pixels[static_cast<size_t>(y * 800 + x)] += static_cast<float>(20 + 0.05 * x + 0.03 * y);
    const auto correction = field.normalization.correction(light);
    ASSERT_TRUE(correction);
    EXPECT_NEAR(correction->gain, 1.25, 0.0125);
    ASSERT_EQ(correction->slopes.size(), 1u);
    EXPECT_NEAR(correction->slopes[0][0], -1.25 * 0.05, 0.004);
    EXPECT_NEAR(correction->slopes[0][1], -1.25 * 0.03, 0.004);

    std::vector<uint8_t> flags(light.pixels.size(), 0);
    correction->apply(pixels, flags, 800 * 600);
    for (const auto at : {int64_t{0}, int64_t{799}, int64_t{599 * 800}, int64_t{599 * 800 + 799}})
        EXPECT_NEAR(pixels[static_cast<size_t>(at)], field.reference.pixels[static_cast<size_t>(at)], 45) << at;

    const auto flat = field.normalization.correction(scaled(field.other(8), 0.8f, 50));
    ASSERT_TRUE(flat);
    EXPECT_TRUE(flat->slopes.empty());
}

// The sky at the sampled places holds a plane of its noise, a few units
// across the frame: a flat light matched to it would take the reference's
// noise for a glow, and a night of them would carry it into the master.
// Whatever its noise, a flat light keeps a flat offset.
TEST(Normalization, AFlatLightIsNeverTiltedByTheNoise) {
    const Field field;
    int tilted = 0;
    for (uint64_t seed = 10; seed < 40; ++seed) {
        const auto correction = field.normalization.correction(field.other(seed));
        ASSERT_TRUE(correction);
        tilted += correction->slopes.empty() ? 0 : 1;
    }
    EXPECT_EQ(tilted, 0);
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
    const auto skyOnly = few.correction(field.other(5));
    ASSERT_TRUE(skyOnly);
    EXPECT_TRUE(skyOnly->skyOnly);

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

// The correction sample by sample, with the float range tested in double.
void correctOneByOne(const Correction& correction, std::vector<float>& pixels, std::vector<uint8_t>& quality,
                     size_t plane) {
    for (size_t c = 0; c < correction.offsets.size(); ++c) {
        for (size_t i = c * plane; i < std::min({(c + 1) * plane, pixels.size(), quality.size()}); ++i) {
            if (!PixelQuality::isUsable(quality[i]) || !std::isfinite(pixels[i])) continue;
            const double corrected = correction.offsets[c] + correction.gain * static_cast<double>(pixels[i]);
            if (std::abs(corrected) < 0x1.ffffffp+127) {  // halfway from the largest float to 2^128
                pixels[i] = static_cast<float>(corrected);
            } else {
                pixels[i] = NAN;
                quality[i] |= PixelQuality::invalid;
            }
        }
    }
}

TEST(Normalization, CorrectionGivesEverySampleItsOwnResult) {
    const std::vector<float> specials{NAN, INFINITY, -INFINITY, 3.4e38f, -3.4e38f, 1.7e38f, 0x1p-149f, -0.0f};
    const std::vector<uint8_t> flags{PixelQuality::unknownSaturation, PixelQuality::saturated, PixelQuality::outside,
                                     PixelQuality::invalid, PixelQuality::rejectedSaturation};
    // One sample in `every` is special: lanes with none take the common path.
    const struct {
        double gain;
        std::vector<double> offsets;
        size_t plane;
        size_t samples;
        uint32_t every;
    } cases[] = {
        {1.37, {12.5}, 1000, 1000, 300},  // whole lanes and a short last one
        {1.37, {12.5}, 1000, 1000, 9},
        {2.5, {-3e3, 7, 1e38}, 300, 900, 40},  // one lane per channel; the third overflows often
        {-0.4, {-1e-3}, 256, 256, 9},          // a negative gain
        {1, {0, 0}, 700, 1000, 9},             // the second channel ends early
        {1e30, {0}, 5, 5, 1},                  // a few samples, most beyond the float range
        {1.1, {NAN}, 600, 600, 50},            // every usable sample turns invalid
        {1.1, {-INFINITY}, 600, 600, 50},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        std::vector<float> pixels(c.samples);
        std::vector<uint8_t> quality(c.samples);
        for (size_t i = 0; i < c.samples; ++i) {
            const auto pick = random();
            pixels[i] = pick % c.every == 0 ? specials[pick / c.every % specials.size()]
                                            : static_cast<float>(pick % 70'000) * (pick % 2 ? 1.0f : -0.37f);
            quality[i] = pick % 5 == 0 ? flags[pick / 5 % flags.size()] : 0;
        }
        const Correction correction{.gain = c.gain, .offsets = c.offsets};
        auto expected = pixels;
        auto expectedQuality = quality;
        correctOneByOne(correction, expected, expectedQuality, c.plane);
        correction.apply(pixels, quality, static_cast<int64_t>(c.plane));
        for (size_t i = 0; i < c.samples; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(pixels[i]), std::bit_cast<uint32_t>(expected[i]))
                << "gain " << c.gain << ", sample " << i << " of " << c.samples;
            ASSERT_EQ(quality[i], expectedQuality[i]) << "gain " << c.gain << ", sample " << i;
        }
    }
}

}  // namespace
}  // namespace tarvo

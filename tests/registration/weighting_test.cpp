/*
 * Checks the weight a light gets in the stack, from measured noise to final number.
 * LightNormalization picks sky locations on a reference image; backgroundNoise reads another image
 * at those places, moved by an alignment, and returns a noise or nothing. relativeWeight turns two
 * such noises into a weight, and stellarWeight then scales a weight by star size. The skies are
 * simulated with a known noise, so results are held against that figure or against an undisturbed
 * measurement.
 */
#include "registration/weighting.h"
#include "registration/normalization.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

// The weight is (reference / (noise · gain))², held between 0.25 and 4. Noise 20 against 10 gives
// 0.25 exactly, while noise 30 would give 0.11 and is raised to 0.25. A gain of 0.5 halves the
// light's noise: (10 / 5)² = 4. If a noise is missing the weight is neutral, 1, whereas 0 / 0
// falls to the lower bound.
TEST(FrameWeights, NoiseWeightIsTheRatioOfVariances) {
    const struct {
        std::optional<double> reference, noise, gain;
        double weight;
    } cases[] = {
        {10, 10, 1, 1},           {10, 5, 1, 4},
        {10, 20, 1, 0.25},        {10, 30, 1, 0.25},
        {10, 10, 0.5, 4},         {10, 10, std::nullopt, 1},
        {std::nullopt, 10, 1, 1}, {10, std::nullopt, 1, 1},
        {0, 0, 1, 0.25},  // no number
    };
    // Exact comparison works because the expected weights are powers of two, which a double holds
    // without rounding.
    for (const auto& c : cases) EXPECT_EQ(LightWeighting::relativeWeight(c.reference, c.noise, c.gain), c.weight);
}

// The incoming weight is multiplied by the squared ratio of the widths and held between 0.1 and 4.
// Width 6 against 3 gives 0.25; starting from 0.25 it would be 0.0625, so 0.1 is returned. Width 1
// would give 9 and stops at 4.
TEST(FrameWeights, StellarWeightFavoursSmallerStars) {
    const StackStarProfile reference{.fwhm = 3, .axisRatio = 1, .count = 20};
    const StackStarProfile wide{.fwhm = 6, .axisRatio = 1, .count = 20};
    const StackStarProfile sharp{.fwhm = 1, .axisRatio = 1, .count = 20};
    EXPECT_EQ(LightWeighting::stellarWeight(1, reference, wide), 0.25);
    EXPECT_EQ(LightWeighting::stellarWeight(0.25, reference, wide), 0.1);
    EXPECT_EQ(LightWeighting::stellarWeight(1, reference, sharp), 4);
    // Without both profiles there is nothing to compare, so the incoming weight passes through
    // unchanged.
    EXPECT_EQ(LightWeighting::stellarWeight(0.7, std::nullopt, wide), 0.7);
    EXPECT_EQ(LightWeighting::stellarWeight(0.7, reference, std::nullopt), 0.7);
    // Zero widths make the ratio 0 / 0; the result must still be a usable weight, the lower bound.
    const StackStarProfile nothing{.fwhm = 0, .axisRatio = 1};
    EXPECT_EQ(LightWeighting::stellarWeight(1, nothing, nothing), 0.1);
}

TEST(FrameWeights, BackgroundNoiseFromSkyDifferences) {
    const test::SimulatedSky sky(test::SkyOptions{.width = 600, .height = 400, .starCount = 40, .noise = 12});
    auto reference = sky.frame().image;
    reference.quality = SharedBuffer<uint8_t>::filled(reference.pixels.size(), 0);
    const LightNormalization normalization(reference, findStars(reference));
    const auto& sky0 = normalization.skyLocations();

    // Moved and given its own noise seed, so the locations must be carried through the alignment
    // and the noise found is not that of the image they were chosen on.
    const auto frame = sky.frame({.pose = {.dx = 6, .dy = -4}, .noiseSeed = 9});
    const auto noise = LightWeighting::backgroundNoise(frame.image, sky0, 600, frame.truth);
    ASSERT_TRUE(noise);
    EXPECT_NEAR(*noise, 12, 1);

    // Three channels: the root mean square of their noises.
    std::vector<float> rgb;
    // Multiplying a channel multiplies its noise, so the three noises stand as 1 : 2 : 3 and their
    // root mean square is √(14 / 3) ≈ 2.16 times the single one. The outer loop runs over
    // channels, which lays the planes one after another.
    for (const float factor : {1.0f, 2.0f, 3.0f})
        for (const float v : frame.image.pixels) rgb.push_back(factor * v);
    const auto colour = test::planarImage(600, 400, 3, rgb);
    const auto colourNoise = LightWeighting::backgroundNoise(colour, sky0, 600, frame.truth);
    ASSERT_TRUE(colourNoise);
    EXPECT_NEAR(*colourNoise, *noise * std::sqrt((1 + 4 + 9) / 3.0), 1e-3 * *noise);

    // A flat sky, too few locations, or all of them at the edge: no noise.
    const auto flat = test::planarImage(600, 400, 1, std::vector<float>(240000, 7));
    // Every difference is zero here. The answer is no value rather than a noise of 0, which
    // relativeWeight could not divide by.
    EXPECT_FALSE(LightWeighting::backgroundNoise(flat, sky0, 600, frame.truth));
    // Each location gives four differences: 31 make 124, too few, and 32 make 128, enough. The
    // slices need at least 432 locations in the list.
    const std::vector<int64_t> few(sky0.begin() + 400, sky0.begin() + 431);  // 124 differences
    EXPECT_FALSE(LightWeighting::backgroundNoise(frame.image, few, 600, frame.truth));
    const std::vector<int64_t> enough(sky0.begin() + 400, sky0.begin() + 432);
    EXPECT_TRUE(LightWeighting::backgroundNoise(frame.image, enough, 600, frame.truth));
    EXPECT_FALSE(LightWeighting::backgroundNoise(frame.image, sky0, 600, Alignment{.x = 1e6}));
    // NaN fails every comparison, so a bounds check that only looks for values too small or too
    // large would let it through.
    EXPECT_FALSE(LightWeighting::backgroundNoise(frame.image, sky0, 600, Alignment{.x = NAN}));
}

// Cosmic rays and faint stars on a twentieth of the sky, eight deviations
// bright: the noise is the sky's own.
TEST(FrameWeights, BrightSkySamplesAreLeftOutOfTheNoise) {
    const test::SimulatedSky sky(test::SkyOptions{.width = 600, .height = 400, .starCount = 40, .noise = 12});
    const auto reference = sky.frame().image;
    const LightNormalization normalization(reference, findStars(reference));
    for (const uint64_t seed : {3u, 11u}) {
        const auto frame = sky.frame({.noiseSeed = seed});
        auto struck = frame.image;
        // The ratio below means something only if writing through this span leaves frame.image
        // untouched.
        auto pixels = struck.pixels.mutableSpan();
        // The multiplication scatters the hits over the frame, and the seed chooses which
        // twentieth is struck. Each hit adds 96 units; a plain standard deviation would grow from
        // 12 to about √(144 + 0.05 · 0.95 · 96²) ≈ 24, twice the true noise.
        for (uint64_t i = 0; i < pixels.size(); ++i)
            if ((i * 2654435761u >> 7) % 20 == seed % 20) pixels[i] += 8 * 12;
        const auto clean = LightWeighting::backgroundNoise(frame.image, normalization.skyLocations(), 600, frame.truth);
        const auto noise = LightWeighting::backgroundNoise(struck, normalization.skyLocations(), 600, frame.truth);
        ASSERT_TRUE(clean && noise);
        EXPECT_NEAR(*noise / *clean, 1, 0.04) << seed;
    }
}

// A glow across the frame, as a cloud catches from the moon or a town,
// steepens the sky by up to ten units a pixel: the noise is the sky's own,
// whichever way the glow runs.
TEST(FrameWeights, AGlowAcrossTheSkyIsNoNoise) {
    const test::SimulatedSky sky(test::SkyOptions{.width = 600, .height = 400, .starCount = 40, .noise = 12});
    const auto reference = sky.frame().image;
    const LightNormalization normalization(reference, findStars(reference));
    const auto clean = LightWeighting::backgroundNoise(reference, normalization.skyLocations(), 600, Alignment{});
    ASSERT_TRUE(clean);
    // Spread over 600 by 400 pixels, 6000 across or 4000 down is ten units a pixel, close to the
    // noise of 12 itself. The last two run diagonally, one with a falling side.
    for (const auto& glow : {std::array<double, 2>{6000, 0}, {0, 4000}, {6000, 2000}, {-3000, 3000}}) {
        SCOPED_TRACE(testing::Message() << "glow " << glow[0] << ", " << glow[1]);
        const auto frame = sky.frame({.pose = {.dx = 3, .dy = 2}, .skyOffset = 3000, .skyGlow = glow, .noiseSeed = 5});
        const auto noise = LightWeighting::backgroundNoise(frame.image, normalization.skyLocations(), 600, frame.truth);
        ASSERT_TRUE(noise);
        EXPECT_NEAR(*noise / *clean, 1, 0.04);
    }
}

// A quiet camera's integer samples, with noise of 1 to 2 units: the noise is
// told more finely than the steps of the data.
TEST(FrameWeights, QuietIntegerSkiesWeighByTheirTrueVariances) {
    const auto light = [](double noise) {
        const test::SimulatedSky sky(
            test::SkyOptions{.width = 600, .height = 400, .starCount = 40, .sky = 300, .noise = noise});
        // Rounding before the cast keeps seeds apart: the loop below adds up 0.1 steps, and a
        // product just under a whole number would otherwise be cut down to the previous seed.
        auto image = sky.frame({.noiseSeed = static_cast<uint64_t>(std::round(noise * 10)) + 7}).image;
        // Whole samples make whole differences, so a plain median of them would jump in steps too
        // coarse to tell noise 1.1 from 1.2.
        for (auto& v : image.pixels.mutableSpan()) v = std::round(v);
        return image;
    };
    const double referenceNoise = 1.5;
    const auto reference = light(referenceNoise);
    const LightNormalization normalization(reference, findStars(reference));
    const auto noiseOf = [&](const FITS& image) {
        return LightWeighting::backgroundNoise(image, normalization.skyLocations(), 600, Alignment{});
    };
    const auto measuredReference = noiseOf(reference);
    ASSERT_TRUE(measuredReference);
    // Rounding adds a twelfth of a unit squared to every sample's variance.
    const auto variance = [](double noise) { return noise * noise + 1.0 / 12; };
    int clamped = 0, lights = 0;
    std::vector<double> errors;
    // The bound lies a little above 2 so that accumulated rounding cannot drop the last step;
    // eleven lights are measured.
    for (double noise = 1; noise <= 2.001; noise += 0.1, ++lights) {
        const auto measured = noiseOf(light(noise));
        ASSERT_TRUE(measured) << noise;
        const double weight = LightWeighting::relativeWeight(measuredReference, measured, 1);
        // True weights run from about 2.15 at noise 1 to 0.57 at noise 2, well inside the limits,
        // so a weight on a limit means a poor measurement.
        if (weight == 0.25 || weight == 4) ++clamped;
        // A thousand sky locations hold each noise to about 1 %.
        const double error = std::abs(weight / (variance(referenceNoise) / variance(noise)) - 1);
        EXPECT_LT(error, 0.08) << noise;
        errors.push_back(error);
    }
    // With eleven lights this allows one clamped weight: 10 < 11, but 20 is not.
    EXPECT_LT(clamped * 10, lights);
    std::ranges::sort(errors);
    // Squaring doubles a noise's relative error, so 1 % on both sides comes to nearly 3 % in the
    // weight. The median is held to that, single lights to 8 %.
    EXPECT_LT(errors[errors.size() / 2], 0.03);
}

// The names work in both directions, from value to text and back, and the lookup is exact: a small
// first letter finds nothing.
TEST(StackWeighting, NamesAndExplanations) {
    EXPECT_EQ(rawValue(StackWeighting::uniform), "Uniforme");
    EXPECT_EQ(rawValue(StackWeighting::nebula), "Nebulosidad débil");
    EXPECT_EQ(rawValue(StackWeighting::stars), "Detalle estelar");
    EXPECT_EQ(stackWeighting("Detalle estelar"), StackWeighting::stars);
    EXPECT_FALSE(stackWeighting("detalle estelar"));
    EXPECT_EQ(explanation(StackWeighting::uniform), "Cada toma tiene el mismo peso.");
    EXPECT_EQ(explanation(StackWeighting::stars),
              "Prioriza las estrellas finas y redondas del light calibrado, teniendo en cuenta el ruido.");
}

}  // namespace
}  // namespace tarvo

/*
 * Checks what compose makes of a long master and its scaled shorter exposures: the transition
 * mask, the cascade that fills clipped samples and the search for the core. The sessions come from
 * tinySession, without files or loading, so a test states levels, gains and flags itself and reads
 * mask, pixels, quality flags and counters from the output. Many of the images are uniform, so one
 * pixel speaks for the plane. The last tests check the alignment verdict and small value types
 * without a session.
 */
#include "hdr/hdr_session.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

constexpr int64_t side = 32;
constexpr int64_t plane = side * side;

// A mono session on a 32 × 32 grid with levels 0 to 100 and unit gains,
// whose long and short samples are given.
HDRSession tinySession(std::vector<float> longPixels, std::optional<std::vector<uint8_t>> longFlags,
                       std::vector<float> shortPixels, std::optional<std::vector<uint8_t>> shortFlags) {
    HDRSession session;
    session.longMaster = test::planarImage(side, side, 1, std::move(longPixels));
    // Flags left out leave the quality unset, which stands for unknown saturation, unlike a plane
    // of zeros, which says the samples are known to be unclipped.
    if (longFlags) session.longMaster.quality = SharedBuffer<uint8_t>::copyOf(*longFlags);
    session.alignedPixels = SharedBuffer<float>::copyOf(shortPixels);
    if (shortFlags) session.alignedQuality = SharedBuffer<uint8_t>::copyOf(*shortFlags);
    // A short sample of 60 stands for 60 × 2 + 0 = 120 on the long scale, the value several
    // expectations below look for.
    session.gains = {2};
    session.offsets = {0};
    // A floor of 0 and a peak of 100 make the span 100, so a threshold in percent is also a level:
    // 88 % is 88.
    session.signalFloor = session.shortFloor = 0;
    session.signalPeak = session.shortPeak = 100;
    session.referenceWhite = 100;
    return session;
}

std::vector<float> filled(float value) { return std::vector<float>(plane, value); }
std::vector<uint8_t> flags(uint8_t value) { return std::vector<uint8_t>(plane, value); }
size_t at(int64_t x, int64_t y) { return static_cast<size_t>(y * side + x); }

// The long level whose own transition mask (threshold 88, span 100) is m.
float levelOfMask(float m) {
    // smoothstep(t) = m, solved by bisection.
    float lo = 0, hi = 1;
    // Smoothstep rises steadily from 0 to 1, so halving the interval keeps the answer between lo
    // and hi; 60 rounds go past what a float can resolve.
    for (int i = 0; i < 60; ++i) {
        const float t = (lo + hi) / 2;
        (t * t * (3 - 2 * t) < m ? lo : hi) = t;
    }
    // The transition runs from 81.5 to 88. A mask of 0.5 gives t = 0.5 and the level 84.75; a mask
    // of 0.25 gives t ≈ 0.326 and about 83.62.
    return 88 - 6.5f + lo * 6.5f;
}

TEST(TransitionMask, FeatheringDilatesThenAveragesOverSquares) {
    auto longPixels = filled(10);
    longPixels[at(16, 16)] = 100;  // the one pixel at the top of the transition
    const auto session = tinySession(longPixels, flags(0), filled(10), flags(0));
    const auto mask = [&](double feather, int64_t step = 1) {
        return session.compose({.feather = feather}, {.previewStep = step}).mask;
    };

    // With a feather of 1 the lone pixel first grows to the 3 × 3 block from 15 to 17, then each
    // pixel takes the mean of its own 3 × 3 window. The window at (14, 14) touches one pixel of
    // the block, 1 / 9; the one at (16, 14) touches three, 3 / 9; the one at (13, 16) ends at
    // column 14 and touches none.
    const auto one = mask(1);
    EXPECT_FLOAT_EQ(one[at(16, 16)], 1);
    EXPECT_FLOAT_EQ(one[at(14, 14)], 1.0f / 9);  // the corners of a 5 × 5 patch
    EXPECT_FLOAT_EQ(one[at(18, 18)], 1.0f / 9);
    EXPECT_FLOAT_EQ(one[at(16, 14)], 1.0f / 3);
    EXPECT_EQ(one[at(13, 16)], 0);
    EXPECT_EQ(mask(0)[at(15, 16)], 0);  // no feather: the pixel alone

    // A fractional feather is the linear mix of the two whole ones around it, so 2.5 lies halfway
    // between 2 and 3.
    const auto two = mask(2), three = mask(3), between = mask(2.5);
    for (int64_t i = 0; i < plane; ++i)
        ASSERT_FLOAT_EQ(
            between[static_cast<size_t>(i)],
            two[static_cast<size_t>(i)] + (three[static_cast<size_t>(i)] - two[static_cast<size_t>(i)]) * 0.5f);
    EXPECT_EQ(mask(8, 4), two);  // 8 full-resolution pixels are 2 pixels of a session reduced by 4
}

TEST(TransitionMask, PreferenceScalesOrPushesTheMask) {
    const auto share = [&](float level, std::optional<double> preference) {
        // The short level is half the long one and the gain is 2, so both exposures agree and only
        // the mask responds to the preference.
        const auto session = tinySession(filled(level), flags(0), filled(level / 2), flags(0));
        return session.compose({.feather = 0, .shortPreference = preference}).mask[0];
    };
    const float half = levelOfMask(0.5f);
    EXPECT_NEAR(share(half, std::nullopt), 0.5f, 1e-5);
    // A preference of 50 is neutral and 25 halves the mask, from 0.5 to 0.25. Negative and NaN
    // preferences act like 0.
    EXPECT_EQ(share(half, 50), share(half, std::nullopt));
    EXPECT_NEAR(share(half, 25), 0.25f, 1e-5);
    EXPECT_EQ(share(half, 0), 0);
    EXPECT_EQ(share(half, -1), 0);
    EXPECT_EQ(share(half, NAN), 0);
    // At 100 the transition widens to 67.625 % of the span and a mask of 0.5 becomes 8 / 9.
    EXPECT_NEAR(share(88 - 67.625f / 2, 100), 8.0f / 9, 1e-5);

    // A zero mask still replaces saturated samples.
    const auto clipped = tinySession(filled(100), flags(PixelQuality::saturated), filled(60), flags(0));
    const auto output = clipped.compose({.shortPreference = 0});
    EXPECT_EQ(output.image.pixels[0], 120);
    EXPECT_EQ((*output.image.quality)[0], PixelQuality::rejectedSaturation);
    EXPECT_EQ(output.mask[0], 1);
}

TEST(TransitionMask, NoSpanGivesNoMask) {
    auto session = tinySession(filled(100), flags(0), filled(50), flags(0));
    session.signalPeak = session.signalFloor;
    const auto output = session.compose({});
    EXPECT_EQ(output.covered, 0);
    EXPECT_EQ(output.image.pixels, session.longMaster.pixels);
}

TEST(CascadeBlend, ReplacesTheLongSampleByTheScaledShorterOnes) {
    // One uniform plane per case: the long level is 100, above the threshold, and the short 60
    // stands for 120. An empty shortFlag builds a short master without a quality plane.
    // unavailable is given per pixel, 0 or 1, and multiplied by the 1024 pixels for the
    // comparison.
    struct Case {
        const char* name;
        uint8_t longFlag;
        std::optional<uint8_t> shortFlag;
        float expected;  // NaN: no number
        uint8_t expectedFlags;
        int64_t unavailable;
    };
    const Case cases[] = {
        {"known saturation above the threshold", 0, 0, 120, 0, 0},
        {"a saturated long sample", PixelQuality::saturated, 0, 120, PixelQuality::rejectedSaturation, 0},
        {"unknown saturation of the short master", PixelQuality::saturated, std::nullopt, 120,
         PixelQuality::unknownSaturation | PixelQuality::rejectedSaturation, 0},
        {"nothing to replace a saturated sample with", PixelQuality::saturated, PixelQuality::outside, 100,
         PixelQuality::saturated | PixelQuality::outside, 1},
        {"both clipped: the short master's clipped level is a lower bound", PixelQuality::saturated,
         PixelQuality::saturated, 120, PixelQuality::saturated, 1},
        {"a long sample of unknown saturation where the short clipped: the bound, flagged",
         PixelQuality::unknownSaturation, PixelQuality::saturated, 120,
         PixelQuality::unknownSaturation | PixelQuality::saturated, 1},
        {"a long sample known unclipped where the short clipped keeps its value", 0, PixelQuality::saturated, 100, 0,
         1},
        {"nothing to replace an invalid sample with", PixelQuality::invalid, PixelQuality::outside, NAN,
         PixelQuality::invalid | PixelQuality::outside, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = tinySession(filled(100), flags(c.longFlag), filled(60),
                                         c.shortFlag ? std::optional(flags(*c.shortFlag)) : std::nullopt);
        const auto output = session.compose({});
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(output.image.pixels[0]));
        else
            EXPECT_EQ(output.image.pixels[0], c.expected);
        EXPECT_EQ((*output.image.quality)[0], c.expectedFlags);
        EXPECT_EQ(output.unavailable, c.unavailable * plane);
    }
}

TEST(CascadeBlend, IntermediatesPassOnWhatTheirOwnMaskCannotServe) {
    // The long sample is at 100, so its mask is 1 and the whole weight goes down the cascade. The
    // intermediate keeps 1 minus its own mask and the rest passes to the short exposure at 60. For
    // 0.25 that is 0.75 × 83.62 + 0.25 × 60 ≈ 77.7; for 1 the intermediate gets nothing and the
    // result is 60.
    for (const float intermediateMask : {0.25f, 1.0f}) {
        SCOPED_TRACE(intermediateMask);
        auto session = tinySession(filled(100), flags(0), filled(30), flags(0));
        const float level = intermediateMask == 1 ? 100 : levelOfMask(intermediateMask);
        session.intermediates.push_back({.exposure = 100,
                                         .pixels = SharedBuffer<float>::copyOf(filled(level)),
                                         .quality = SharedBuffer<uint8_t>::copyOf(flags(0)),
                                         .gains = {1},
                                         .offsets = {0},
                                         .floor = 0,
                                         .peak = 100});
        const auto output = session.compose({.feather = 0}, {.trackExposureWeights = true});
        ASSERT_EQ(output.intermediateWeights.size(), 1u);
        EXPECT_NEAR(output.intermediateWeights[0][0], 1 - intermediateMask, 1e-5);
        EXPECT_NEAR((*output.shortestWeights)[0], intermediateMask, 1e-5);
        EXPECT_NEAR(output.image.pixels[0], (1 - intermediateMask) * level + intermediateMask * 60, 1e-3);
    }
}

TEST(CascadeBlend, KeepingTheLongMasterKeepsEvenItsMissingFlags) {
    const auto session = tinySession(filled(100), std::nullopt, filled(60), flags(0));
    const auto output = session.compose({.preserveLong = true});
    EXPECT_FALSE(output.image.quality);
    EXPECT_EQ(output.image.pixels, session.longMaster.pixels);
    EXPECT_EQ(output.mask, SharedBuffer<float>::filled(plane, 0.0f));
    EXPECT_EQ(output.center, (PixelPoint{16, 16}));
}

TEST(CascadeBlend, TheCoreStaysInTheMiddleOfSmallImages) {
    auto pixels = filled(10);
    // The index is counted in rows of 32: 3 × 32 + 3 = 99, which becomes (3, 6) once the rows are
    // 16 long, still well away from the expected middle.
    pixels[at(3, 3)] = 100;
    HDRSession session = tinySession(pixels, flags(0), filled(5), flags(0));
    // Size, pixels and flags of both masters have to shrink together: each plane must hold 16 × 16
    // = 256 samples.
    session.longMaster.width = session.longMaster.height = 16;
    session.longMaster.pixels = SharedBuffer<float>::copyOf(std::span(pixels).first(256));
    session.longMaster.quality = SharedBuffer<uint8_t>::filled(256, 0);
    session.alignedPixels = SharedBuffer<float>::filled(256, 5);
    session.alignedQuality = SharedBuffer<uint8_t>::filled(256, 0);
    EXPECT_EQ(session.compose({}, {.locateCore = true}).center, (PixelPoint{8, 8}));
}

TEST(CascadeBlend, TheCoreIsTheMiddleOfTheBrightestRegion) {
    constexpr int64_t w = 160, h = 100;
    struct Box {
        int64_t x0, y0, x1, y1;  // inclusive
        bool contains(PixelPoint p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
    };
    struct Case {
        const char* name;
        std::vector<Box> bright;
        Box expected;  // where the core must land
    };
    // The second case picks the first patch although the other is larger, 81 × 46 pixels against
    // 41 × 36. In the last, the middle of the L's bounding box, (80, 55), is dark, so the core
    // cannot simply be taken from there.
    const Case cases[] = {
        {"one wide patch", {{30, 20, 110, 80}}, {66, 46, 74, 54}},
        {"two patches: the first in row order", {{20, 5, 60, 40}, {70, 50, 150, 95}}, {36, 19, 44, 27}},
        {"an L: the core stays on it", {{20, 20, 140, 40}, {20, 20, 40, 90}}, {20, 20, 140, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> pixels(static_cast<size_t>(w * h), 10);
        for (const auto& box : c.bright)
            for (int64_t y = box.y0; y <= box.y1; ++y)
                for (int64_t x = box.x0; x <= box.x1; ++x) pixels[static_cast<size_t>(y * w + x)] = 100;
        HDRSession session = tinySession(filled(10), flags(0), filled(5), flags(0));
        session.longMaster = test::planarImage(w, h, 1, pixels);
        session.longMaster.quality = SharedBuffer<uint8_t>::filled(pixels.size(), 0);
        session.alignedPixels = SharedBuffer<float>::filled(pixels.size(), 5);
        session.alignedQuality = SharedBuffer<uint8_t>::filled(pixels.size(), 0);
        // Kept whole, the long master's core is found all the same.
        for (const auto preserveLong : {false, true}) {
            const auto center =
                session.compose({.feather = 0, .preserveLong = preserveLong}, {.locateCore = true}).center;
            EXPECT_TRUE(c.expected.contains(center)) << center.x << ", " << center.y;
        }
    }
}

TEST(BlendAlignment, CountsResidualsNearTheBlendZone) {
    std::vector<float> mask(100 * 100, 0.0f);
    for (int64_t y = 40; y < 60; ++y)
        for (int64_t x = 40; x < 60; ++x) mask[static_cast<size_t>(y * 100 + x)] = 1;
    const auto alignment = [](const std::vector<double>& distances, std::optional<double> width, double x = 50) {
        Alignment a;
        a.typicalStarWidth = width;
        for (const double d : distances) a.residuals.push_back({.x = x, .y = 50, .distance = d});
        return a;
    };
    const auto check = [&](const std::vector<Alignment>& alignments, double feather = 0) {
        return inspectBlendAlignment(alignments, 100, 100, mask, feather);
    };
    // Two residuals are too few for a verdict, three are enough. The cases below fit a reach of
    // the feather plus the star width rounded up: 8 + 3 = 11, and 0 + 2.2 becomes 3. Without a
    // star width, 11 px is still within reach at a feather of 8.
    EXPECT_FALSE(check({alignment({0.5, 0.6}, 3)}));
    EXPECT_FALSE(check({alignment({0.5, 0.6, 0.7}, 3, 20)}, 8));            // 20 px away, reach 11
    EXPECT_TRUE(check({alignment({0.5, 0.6, 0.7}, std::nullopt, 29)}, 8));  // 11 px away
    EXPECT_FALSE(check({alignment({0.5, 0.6, 0.7}, 2.2, 36)}));             // reach 3
    EXPECT_TRUE(check({alignment({0.5, 0.6, 0.7}, 2.2, 37)}));

    const auto verdict = check({alignment({0.5, 0.6, 0.7}, 3)});
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->samples, 3);
    EXPECT_NEAR(verdict->rms, std::sqrt((0.25 + 0.36 + 0.49) / 3), 1e-12);
    EXPECT_FALSE(verdict->concerning);
    // Four residuals here give an rms of about 1.39; the next case drops the 1.7 and has about
    // 1.27, which no longer counts as concerning.
    EXPECT_TRUE(check({alignment({1.5, 1.6, 1.7, 0.2}, 3)})->concerning);
    EXPECT_FALSE(check({alignment({1.5, 1.6, 0.2}, 3)})->concerning);
    EXPECT_FALSE(check({alignment({0.8, 0.8, 0.8}, 1.5)})->concerning);  // the limit never drops below 0.9
    // Two masters: one short of three residuals adds nothing.
    EXPECT_EQ(check({alignment({0.5, 0.6}, 3), alignment({1.5, 1.6, 1.7}, 3)})->samples, 3);
}

TEST(FusionRecords, RegionsOptionsAndVerdicts) {
    // A side of 260 around (990, 10) would start at (860, -120) and is pushed back inside: x to
    // 1000 - 260 = 740, y to 0. Without a side, or with one larger than the image, the region is
    // the whole image.
    EXPECT_EQ(ImageRegion::centred(1000, 800, {990, 10}, 260), (ImageRegion{740, 0, 260, 260}));
    EXPECT_EQ(ImageRegion::centred(1000, 800, {990, 10}, std::nullopt), (ImageRegion{0, 0, 1000, 800}));
    EXPECT_EQ(ImageRegion::centred(1000, 800, {990, 10}, 2000), (ImageRegion{0, 0, 1000, 800}));

    // preserveLong has three states: unset is not equal to an explicit false.
    EXPECT_NE((FusionOptions{}), (FusionOptions{.preserveLong = false}));
    EXPECT_TRUE((FusionOptions{.preserveLong = false}).mixesExposures());
    EXPECT_FALSE((FusionOptions{.preserveLong = true}).mixesExposures());
    EXPECT_EQ((FusionOptions{}).compressionAmount(), 50);
    // An explicit 0 is kept and not mistaken for an unset value, which gives 50.
    EXPECT_EQ((FusionOptions{.coreCompression = 0}).compressionAmount(), 0);

    EXPECT_EQ(ExposureAssessment::recoverable(60), ExposureAssessment::recoverable(60));
    EXPECT_NE(ExposureAssessment::recoverable(60), ExposureAssessment::recoverable(65));
    EXPECT_NE(ExposureAssessment::recoverable(60), ExposureAssessment::consistent());
}

}  // namespace
}  // namespace tarvo

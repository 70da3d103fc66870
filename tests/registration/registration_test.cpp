/*
 * Checks that registerImage finds the transform from reference pixels to input pixels, and that it
 * refuses when the stars do not support one. Some tests register simulated or real frames, where
 * stars must first be detected; others pass both star lists with blank images, so that only the
 * matching and the fit are at work. The lists come from scatteredStars(), moved() carries them
 * through a known alignment, and cornerError() measures how far the alignment found strays from
 * it. StarMatcher is also tested alone, against pairs worked out by hand and a search of every
 * star.
 */
#include "registration/registration.h"
#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/chunkings.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/noise.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

using test::FramePose;
using test::SimulatedSky;
using test::SkyOptions;

// Gives the frame its size and nothing else. The tests that use it pass both star lists, so the
// stars never have to be found in its pixels.
FITS blank(int64_t width, int64_t height) { return test::planarImage(width, height, 1, {}); }

// Stars on a jittered grid, no two within 20 pixels.
std::vector<Star> scatteredStars(int count, double width, double height, uint64_t seed = 3) {
    std::vector<Star> stars;
    // Near-square cells: 60 stars on 1200 × 900 give ceil(√80) = 9 columns and 7 rows, so cells of
    // about 133 × 129 pixels. A star stays between 0.2 and 0.8 of its cell, which keeps neighbours
    // at least 0.4 of a cell apart, here about 51 pixels. Without such a gap a star could pair
    // with its neighbour and the expected counts would no longer hold.
    const int columns = static_cast<int>(std::ceil(std::sqrt(count * width / height)));
    const int rows = (count + columns - 1) / columns;
    const double cellWidth = width / columns, cellHeight = height / rows;
    uint64_t state = seed;
    // A 64-bit congruential generator whose product wraps around by design. Its top 53 bits,
    // divided by 2^53, give a value from 0 up to but not including 1. The same seed gives the same
    // stars on every platform, which the standard library's distributions do not promise.
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (int k = 0; k < count; ++k) {
        // x and y are drawn in separate statements, so the order of the two draws is fixed.
        const double x = (k % columns + 0.2 + 0.6 * next()) * cellWidth;
        const double y = (k / columns + 0.2 + 0.6 * next()) * cellHeight;
        stars.push_back({.x = x, .y = y, .score = static_cast<float>(1000 - k), .estimatedWidth = 3});
    }
    return stars;
}

// Star k of the result is star k of the list given, with its score and width unchanged. Tests that
// replace or shift single stars by index rely on this. Nothing is clipped: a turned star may land
// outside the frame.
std::vector<Star> moved(const std::vector<Star>& stars, const Alignment& by) {
    std::vector<Star> out;
    for (auto s : stars) {
        const auto p = by.point({s.x, s.y});
        s.x = p.x;
        s.y = p.y;
        out.push_back(s);
    }
    return out;
}

// The largest distance, in input pixels, between where the two alignments put a corner of the
// frame. For transforms made of a turn, a scale and a shift, the difference grows linearly across
// the frame, so no point inside is worse than the worst corner. It also makes a small turn
// visible: 0.0001 radians is already 0.1 pixels at 1000 pixels.
double cornerError(const Alignment& found, const Alignment& truth, int64_t width, int64_t height) {
    double worst = 0;
    for (const auto& corner :
         {Point2D{0, 0}, Point2D{static_cast<double>(width - 1), 0}, Point2D{0, static_cast<double>(height - 1)},
          Point2D{static_cast<double>(width - 1), static_cast<double>(height - 1)}}) {
        const auto a = found.point(corner), b = truth.point(corner);
        worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
    }
    return worst;
}

TEST(Registration, RegistersSimulatedFramesMovedTurnedAndScaled) {
    const SimulatedSky sky(SkyOptions{});
    const auto reference = sky.frame();
    const struct {
        const char* name;
        FramePose pose;
    } cases[] = {
        {"shift", {.dx = 37.4, .dy = -21.6}},
        {"turn and scale", {.dx = 5, .dy = 3, .rotation = 3, .scale = 1.02}},
        {"half turn", {.dx = -2.5, .dy = 4, .rotation = 180}},
    };
    for (const auto& c : cases) {
        const auto frame = sky.frame({.pose = c.pose, .noiseSeed = 7});
        const auto alignment = registerImage(reference.image, frame.image);
        EXPECT_GE(alignment.matches, 100) << c.name;
        EXPECT_LT(cornerError(alignment, frame.truth, 1024, 768), 0.15) << c.name;
        EXPECT_LT(alignment.rms, 0.3) << c.name;
        // Stops the test when there is no width, since the next line reads the value.
        ASSERT_TRUE(alignment.typicalStarWidth) << c.name;
        EXPECT_NEAR(*alignment.typicalStarWidth, 3, 0.5) << c.name;
        EXPECT_FALSE(alignment.warp);
        EXPECT_GE(alignment.residuals.size(), static_cast<size_t>(alignment.matches));
    }
}

// A likely alignment, right, near, jumped from or wrong, starts the match or
// is passed by: the alignment found is the same as the search's.
TEST(Registration, ALikelyAlignmentGivesTheSearchsAlignment) {
    const SimulatedSky sky(SkyOptions{});
    const auto reference = sky.frame();
    const auto frame = sky.frame({.pose = {.dx = 37.4, .dy = -21.6, .rotation = 0.4}, .noiseSeed = 7});
    const auto searched = registerImage(reference.image, frame.image);
    // About two pixels from the true pose: 1.4 in x and 1.6 in y.
    const auto near = SimulatedSky::alignmentOf({.dx = 36, .dy = -20, .rotation = 0.4}, 1024, 768);
    // Some 57 pixels from the true pose, as after a jump between two lights.
    const auto jumped = SimulatedSky::alignmentOf({.dx = 12, .dy = 30, .rotation = 0.35}, 1024, 768);
    const auto flipped = SimulatedSky::alignmentOf({.dx = 37, .dy = -21, .rotation = 180}, 1024, 768);
    for (const auto& [name, likely] :
         std::initializer_list<std::pair<const char*, std::vector<Alignment>>>{{"right", {frame.truth}},
                                                                               {"near", {near}},
                                                                               {"jumped", {jumped}},
                                                                               {"wrong, then right", {flipped, near}},
                                                                               {"wrong", {flipped}}}) {
        const auto alignment = registerImage(reference.image, frame.image, {.likely = likely});
        // Compared exactly, not within a tolerance: the starting point may only affect how the
        // pairs are found, so the last fit must run on the same pairs and give the same bits.
        EXPECT_EQ(alignment.a, searched.a) << name;
        EXPECT_EQ(alignment.b, searched.b) << name;
        EXPECT_EQ(alignment.x, searched.x) << name;
        EXPECT_EQ(alignment.y, searched.y) << name;
        EXPECT_EQ(alignment.matches, searched.matches) << name;
    }
}

TEST(Registration, RefusesWithItsReasons) {
    const SimulatedSky sky(SkyOptions{});
    const auto reference = sky.frame();
    // A scale of 1.15 is refused, whereas the 1.02 of the simulated frames above is accepted.
    const auto scaled = sky.frame({.pose = {.scale = 1.15}});
    EXPECT_EQ(test::failureMessage([&] { registerImage(reference.image, scaled.image); }),
              "No pude verificar una alineación fiable. Comprueba que ambas imágenes muestran el mismo campo a una "
              "escala similar.");

    const auto stars = scatteredStars(40, 1000, 800);
    const std::vector<Star> five(stars.begin(), stars.begin() + 5);
    EXPECT_EQ(test::failureMessage([&] {
                  registerImage(blank(1000, 800), blank(1000, 800), {.referenceStars = five, .inputStars = stars});
              }),
              "Se detectaron pocas estrellas (larga: 5, corta: 40). Comprueba que los dos másteres sean lineales y "
              "estén enfocados.");

    // Twenty stars inside one corner of 60 pixels: the fit is good, the field unverified.
    std::vector<Star> corner;
    for (int k = 0; k < 20; ++k)
        corner.push_back({.x = 10.0 + (k % 5) * 13 + (k / 5) % 2 * 3, .y = 10.0 + (k / 5) * 14, .score = 1});
    // An exact shift, so all twenty stars can pair without residual. They span x from 10 to 65 and
    // y from 10 to 52 of a 1000 × 800 frame, so only their spread is left as a reason to refuse.
    const auto shifted = moved(corner, Alignment{.x = 30, .y = 20});
    EXPECT_EQ(test::failureMessage([&] {
                  registerImage(blank(1000, 800), blank(1000, 800), {.referenceStars = corner, .inputStars = shifted});
              }),
              "Las estrellas coincidentes están demasiado agrupadas para verificar todo el campo.");
}

TEST(Registration, ExplicitListsGiveTheExactTransform) {
    const auto stars = scatteredStars(60, 1200, 900);
    const FITS frame = blank(1200, 900);

    const auto same = registerImage(frame, frame, {.referenceStars = stars, .inputStars = stars});
    EXPECT_NEAR(same.a, 1, 1e-12);
    EXPECT_NEAR(same.b, 0, 1e-12);
    EXPECT_NEAR(same.x, 0, 1e-9);
    EXPECT_NEAR(same.y, 0, 1e-9);
    EXPECT_NEAR(same.rms, 0, 1e-9);
    EXPECT_EQ(same.matches, 60);

    const struct {
        const char* name;
        Alignment truth;
    } cases[] = {
        {"shift", Alignment{.x = 7.5, .y = -3.25}},
        {"quarter turn", Alignment{.a = 0, .b = 1, .x = 1000, .y = -150}},
        {"small turn", Alignment{.a = 0.99 * std::cos(0.2), .b = 0.99 * std::sin(0.2), .x = 80, .y = -130}},
    };
    for (const auto& c : cases) {
        const auto alignment =
            registerImage(frame, frame, {.referenceStars = stars, .inputStars = moved(stars, c.truth)});
        // The shift is held less tightly than a and b because it takes up their errors: 1e-9 in a
        // moves a point at x = 1200 by 1.2e-6.
        EXPECT_NEAR(alignment.a, c.truth.a, 1e-9) << c.name;
        EXPECT_NEAR(alignment.b, c.truth.b, 1e-9) << c.name;
        EXPECT_NEAR(alignment.x, c.truth.x, 1e-6) << c.name;
        EXPECT_NEAR(alignment.y, c.truth.y, 1e-6) << c.name;
    }
}

// A smeared light places a few of its stars half a pixel along the smear,
// where its brightest pixel led the centre; the pairs of the rest hold the
// alignment, whichever list carries the stray stars.
TEST(Registration, AFewStrayStarsLeaveTheAlignmentToTheRest) {
    // The stars fill 1300 × 840 of a 1400 × 900 frame, so the shift of about 36 and 32 pixels
    // leaves them all inside and every star can have its pair.
    const auto stars = scatteredStars(60, 1300, 840, 11);
    const FITS frame = blank(1400, 900);
    const Alignment truth{.a = 0.9999, .b = 0.0009, .x = 36.3, .y = 31.7};
    uint64_t state = 5;
    // Up to 0.02 pixels either way on each axis, an rms of about 0.016 over both. That stays under
    // the limit of 0.03 below, so the fit need not be perfect.
    const auto jitter = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5) * 0.04;
    };
    const struct {
        const char* name;
        std::vector<size_t> stray;  // stars moved (−0.47, +0.17) px
        bool onReference;
    } cases[] = {{"five on the reference", {3, 14, 17, 35, 44}, true},
                 {"eight on the light", {1, 6, 12, 20, 29, 33, 41, 58}, false},
                 {"one", {25}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = stars;
        auto input = moved(stars, truth);
        for (auto& s : input) {
            s.x += jitter();
            s.y += jitter();
        }
        for (const auto k : c.stray) {
            // Only one of the two lists is changed, after the input was made from the original
            // stars. Changing a star before moved() would shift both of its places and leave no
            // disagreement.
            auto& s = c.onReference ? reference[k] : input[k];
            s.x -= 0.47;
            s.y += 0.17;
        }
        const auto alignment = registerImage(frame, frame, {.referenceStars = reference, .inputStars = input});
        // Each stray is 0.5 pixels off. Five kept among sixty would pull the shift by about 5 ×
        // 0.5 / 60 = 0.04 pixels and raise the rms to about 0.14, so these limits hold only if the
        // strays are left out of the fit.
        EXPECT_LT(cornerError(alignment, truth, 1400, 900), 0.01);
        EXPECT_EQ(alignment.matches, static_cast<int64_t>(60 - c.stray.size()));
        EXPECT_LT(alignment.rms, 0.03);
    }
}

TEST(Registration, FixedGridMeasuresTheIdentity) {
    const auto stars = scatteredStars(50, 1000, 800);
    const auto nudged = moved(stars, Alignment{.x = 0.3, .y = -0.4});
    const auto alignment = registerImage(blank(1000, 800), blank(1000, 800),
                                         {.referenceStars = stars, .inputStars = nudged, .fixedGrid = true});
    EXPECT_EQ(alignment.a, 1);
    EXPECT_EQ(alignment.b, 0);
    EXPECT_EQ(alignment.x, 0);
    EXPECT_EQ(alignment.y, 0);
    EXPECT_EQ(alignment.matches, 50);
    // The nudge of (0.3, −0.4) is 0.5 pixels long. A free fit would absorb it as a shift and
    // report nearly zero; on a fixed grid it stays in the rms.
    EXPECT_NEAR(alignment.rms, 0.5, 1e-9);
}

TEST(Registration, TypicalWidthNeedsEightValues) {
    auto stars = scatteredStars(30, 1000, 800);
    // Widths are cleared in both lists, so the only ones left are those that withWidths() sets on
    // the reference.
    for (auto& s : stars) s.estimatedWidth.reset();
    const auto withWidths = [&](int count) {
        auto reference = stars;
        for (int k = 0; k < count; ++k) reference[static_cast<size_t>(k)].estimatedWidth = 2.0 + k;
        return registerImage(blank(1000, 800), blank(1000, 800), {.referenceStars = reference, .inputStars = stars})
            .typicalStarWidth;
    };
    EXPECT_FALSE(withWidths(7));
    EXPECT_EQ(withWidths(8), 6.0);  // the fifth smallest of 2 ... 9
}

TEST(StarMatcher, PairsEachInputStarOnce) {
    const std::vector<Star> reference{{.x = 50, .y = 50}, {.x = 51, .y = 50}, {.x = 200, .y = 80}};
    const std::vector<Star> input{{.x = 50.5, .y = 50}, {.x = 200, .y = 81}};
    const StarMatcher matcher(reference, input, 400, 300);
    // The input star at 50.5 lies half a pixel from both of the first two reference stars. Only
    // one of them may have it, so three reference stars give two pairs.
    const auto pairs = matcher.matched(Alignment{}, 2);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].reference.x, 50);  // the first in reference order keeps it
    EXPECT_EQ(pairs[1].reference.x, 200);
    // A coordinate that is no number, or a point farther outside the image than the tolerance,
    // gives no star.
    EXPECT_FALSE(matcher.nearest({NAN, 10}, 5));
    EXPECT_FALSE(matcher.nearest({-6, 10}, 5));
}

// The quick answer for points far from every star must agree with a search
// of all stars, at cell borders, the image's edges and beyond, and for
// tolerances wider than a cell.
TEST(StarMatcher, AnyWithinAgreesWithEveryStar) {
    std::vector<Star> input = scatteredStars(40, 130, 90, 7);
    input.push_back({.x = 0, .y = 0});
    input.push_back({.x = 129.5, .y = 89.5});
    input.push_back({.x = 24, .y = 36});   // on a cell's corner
    input.push_back({.x = 200, .y = 10});  // outside: never found
    const StarMatcher matcher({}, input, 130, 90);
    // The tolerances surround 12 pixels, where a search must begin to look one cell farther, and
    // 30 spans several cells.
    for (const double tolerance : {0.5, 5.0, 11.9, 12.0, 12.1, 30.0}) {
        for (double y = -14; y <= 104; y += 0.75) {
            for (double x = -14; x <= 144; x += 0.75) {
                bool expected = false;
                for (const auto& s : input) {
                    // The image is half open, so a star at x = 130 would be outside, and the
                    // distance is compared strictly, so a star exactly at the tolerance does not
                    // count. A quick search must keep both conventions to agree.
                    const bool inside = s.x >= 0 && s.x < 130 && s.y >= 0 && s.y < 90;
                    const double dx = x - s.x, dy = y - s.y;
                    expected |= inside && dx * dx + dy * dy < tolerance * tolerance;
                }
                // Some 200,000 points are compared over the six tolerances; the assertion ends the
                // test at the first that differs.
                ASSERT_EQ(matcher.anyWithin({x, y}, tolerance), expected) << x << ", " << y << " within " << tolerance;
            }
        }
    }
    EXPECT_FALSE(matcher.anyWithin({NAN, 10}, 5));
}
TEST(Registration, SameAlignmentOnOneWorkerAndOnMany) {
    const SimulatedSky sky(SkyOptions{.width = 1600, .height = 1200, .starCount = 300});
    const auto reference = sky.frame();
    const auto frame = sky.frame({.pose = {.dx = 40, .dy = -25, .rotation = 2.5}, .noiseSeed = 2});
    const auto registered = [&] { return registerImage(reference.image, frame.image); };
    const auto one = test::underChunking({1, 0}, registered);
    for (const auto& chunking : test::chunkings) {
        const auto other = test::underChunking(chunking, registered);
        // Exact equality, since sums taken in another order would differ in their last bits. The
        // split of the work must not reach the result.
        EXPECT_EQ(other.a, one.a) << chunking.name();
        EXPECT_EQ(other.b, one.b) << chunking.name();
        EXPECT_EQ(other.x, one.x) << chunking.name();
        EXPECT_EQ(other.y, one.y) << chunking.name();
        EXPECT_EQ(other.matches, one.matches) << chunking.name();
    }
}

// A frame of a vignetted sensor divided by its master flat, whose pixels
// differ by a few tenths of a percent: clipped tops no longer read one level,
// but their samples keep the saturation flag the reading gave them.
FITS flatFielded(const test::SkyFrame& frame, double vignetting, float clip) {
    // Needs an image of one plane: the loop writes width × height flags into a buffer that starts
    // uninitialized, and further planes would keep unwritten ones.
    FITS image = frame.image;
    const int64_t w = image.width, h = image.height;
    const double cx = static_cast<double>(w - 1) / 2, cy = static_cast<double>(h - 1) / 2;
    const double corner2 = cx * cx + cy * cy;
    auto pixels = image.pixels.mutableSpan();
    auto quality = SharedBuffer<uint8_t>::uninitialized(pixels.size());
    auto flags = quality.mutableSpan();
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            const auto i = static_cast<size_t>(y * w + x);
            const double rx = static_cast<double>(x) - cx, ry = static_cast<double>(y) - cy;
            // The flat falls from 1 at the centre to 1 − vignetting at the corners, 0.88 for 0.12.
            // The noise depends only on the fixed seed and the pixel's index, so two frames of one
            // size share the same flat, as two exposures of one sensor do.
            const double flat =
                (1 - vignetting * (rx * rx + ry * ry) / corner2) * (1 + 0.003 * test::gaussianNoise(99, y * w + x));
            // The flag has to be taken before the division. A sample clipped at 20000 over a flat
            // of 1.003 becomes about 19940 and would no longer reach the clip level.
            flags[i] = pixels[i] >= clip ? PixelQuality::saturated : 0;
            pixels[i] = static_cast<float>(pixels[i] / flat);
        }
    }
    image.quality = std::move(quality);
    return image;
}

// A long exposure that clips many of its stars at one level, against its
// ten-times-shorter exposure of the same field: as read, the tops are flat;
// divided by a flat, they differ slightly.
TEST(Registration, StarsClippedAtOneLevelStillRegister) {
    constexpr float clip = 20000;
    const struct {
        const char* name;
        int64_t width, height;
        int stars;
        std::optional<double> flatVignetting;
    } cases[] = {{"as read", 3000, 2000, 600, std::nullopt}, {"flat-fielded", 1500, 1000, 900, 0.12}};
    for (const auto& c : cases) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            const SimulatedSky sky(SkyOptions{.width = c.width,
                                              .height = c.height,
                                              .seed = seed,
                                              .starCount = c.stars,
                                              .faintestPeak = 300,
                                              .brightestPeak = 100000,
                                              .vignetting = c.flatVignetting.value_or(0),
                                              .saturation = clip});
            // Seeds 2 and 3, then 4 and 5, and so on: no two exposures share their noise.
            const auto exposure = sky.frame({.noiseSeed = 2 * seed});
            // At a tenth of the light the brightest peak of 100000 becomes 10000, below the clip
            // level of 20000. The tops are therefore flat in the long exposure only, and the match
            // has to join clipped stars to round ones.
            const auto shorter =
                sky.frame({.pose = {.dx = 3.5, .dy = -2.25}, .transparency = 0.1, .noiseSeed = 2 * seed + 1});
            const auto alignment = c.flatVignetting ? registerImage(flatFielded(exposure, *c.flatVignetting, clip),
                                                                    flatFielded(shorter, *c.flatVignetting, clip))
                                                    : registerImage(exposure.image, shorter.image);
            EXPECT_LT(cornerError(alignment, shorter.truth, c.width, c.height), 0.15);
        }
    }
}

// A reference whose stars are smeared or trailed shares only part of its
// list with a round light's: a likely alignment that pairs a third of the
// stars of two rich fields is taken without a search (a search here would
// meet the cancelled scope), and it is the alignment the search finds.
TEST(Registration, ALikelyAlignmentThatPairsAThirdOfTheStarsNeedsNoSearch) {
    for (const uint64_t seed : {3, 8, 21}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        auto reference = scatteredStars(150, 650, 500, seed);
        for (auto& s : reference) s.estimatedWidth = 3;
        const Alignment truth{.x = 2.1, .y = -0.9};
        auto input = moved(reference, truth);
        const auto elsewhere = scatteredStars(150, 650, 500, seed + 100);
        // Places 0, 3, 6 ... keep their true star, 50 of 150; the other hundred come from a field
        // with another seed.
        for (size_t k = 0; k < input.size(); ++k)
            if (k % 3 != 0) input[k] = elsewhere[k];
        const RegistrationOptions searched{.referenceStars = reference, .inputStars = input};
        const auto found = registerImage(blank(650, 500), blank(650, 500), searched);
        EXPECT_LT(cornerError(found, truth, 650, 500), 0.15);
        // The bounds are just over a quarter and half of the 150 stars, on either side of the 50
        // true pairs; a few chance pairs do no harm.
        EXPECT_GE(found.matches, 38);
        EXPECT_LT(found.matches, 75);

        std::stop_source stop;
        stop.request_stop();
        // Opened only after the search above has finished, and closed at the end of each pass, so
        // the next seed's search runs without a stop.
        const CancellationScope cancelled(stop.get_token());
        // Shows that a search does notice the stop; without this, the call below that must not
        // throw would prove nothing.
        EXPECT_THROW(registerImage(blank(650, 500), blank(650, 500), searched), Cancelled);
        auto likely = searched;
        likely.likely = {Alignment{.x = 1.5, .y = -0.5}};
        std::optional<Alignment> confirmed;
        EXPECT_NO_THROW(confirmed = registerImage(blank(650, 500), blank(650, 500), likely));
        // A failed EXPECT_NO_THROW lets the test go on, with nothing in the optional to read.
        if (!confirmed) continue;
        EXPECT_LT(cornerError(*confirmed, found, 650, 500), 0.01);
        EXPECT_EQ(confirmed->matches, found.matches);
    }
}

// An alignment that pairs a handful of the stars of two rich fields, or
// pairs them far beyond their widths, is no alignment.
TEST(Registration, FewOrLoosePairsOfRichFieldsAreNoAlignment) {
    const auto stars = scatteredStars(120, 1200, 900);
    std::vector<Star> withWidths = stars;
    for (auto& s : withWidths) s.estimatedWidth = 3;
    // Seven stars agree with a shift; the rest of the input is elsewhere.
    std::vector<Star> input = moved(withWidths, Alignment{.x = 19.5, .y = 0});
    const auto elsewhere = scatteredStars(120, 1200, 900, 17);
    // Leaves true pairs at places 0 to 6 only, seven of 120.
    for (size_t k = 7; k < input.size(); ++k) input[k] = elsewhere[k];
    const std::string refused =
        "No pude verificar una alineación fiable. Comprueba que ambas imágenes muestran el mismo campo a una escala "
        "similar.";
    EXPECT_EQ(test::failureMessage([&] {
                  registerImage(blank(1200, 900), blank(1200, 900),
                                {.referenceStars = withWidths, .inputStars = input});
              }),
              refused);

    // Every pair 1.4 pixels off, with stars a pixel and a half wide.
    std::vector<Star> narrow = withWidths, loose = moved(withWidths, Alignment{.x = 5, .y = 3});
    for (size_t k = 0; k < narrow.size(); ++k) {
        narrow[k].estimatedWidth = 1.5;
        loose[k].estimatedWidth = 1.5;
        // The sign alternates with the place in the list. The grid has 13 columns, an odd number,
        // so neighbours differ along rows and down columns alike, and no shift, turn or scale can
        // absorb the errors. The residuals stay near 1.4 pixels, almost a whole star width.
        loose[k].x += k % 2 == 0 ? 1.4 : -1.4;
    }
    EXPECT_EQ(test::failureMessage([&] {
                  registerImage(blank(1200, 900), blank(1200, 900), {.referenceStars = narrow, .inputStars = loose});
              }),
              refused);
}

TEST(Registration, RealLightsRegisterOnTheFirst) {
    TARVO_REQUIRE_SAMPLES(samples);
    const std::vector<std::string> names{"Light_1069.fits", "Light_1114.fits", "Light_1171.fits",
                                         "Light_1254.fits", "Light_1264.fits", "Light_1283.fits"};
    const auto load = [&](const std::string& name) {
        const auto mosaic = FITS::read(samples / "m27" / name);
        // The files hold a colour mosaic, so each one is interpolated before its stars are sought.
        return BayerPattern::of(mosaic)->reveal(mosaic, BayerDemosaicing::bilinear);
    };
    const auto reference = load(names[0]);
    double drift = 0;
    for (size_t k = 1; k < names.size(); ++k) {
        const auto& name = names[k];
        const auto alignment = registerImage(reference, load(name));
        EXPECT_GE(alignment.matches, 100) << name;
        EXPECT_LT(alignment.rms, 0.5) << name;
        // The length of (a, b) is the scale and its angle the turn, here at most 0.001 radians,
        // about 0.06 degrees.
        EXPECT_NEAR(std::hypot(alignment.a, alignment.b), 1, 0.001) << name;
        EXPECT_LT(std::abs(std::atan2(alignment.b, alignment.a)), 0.001) << name;
        // Overwritten on every pass: after the loop it holds the shift of the last light alone,
        // about 31 pixels from the first.
        drift = std::hypot(alignment.x, alignment.y);
    }
    EXPECT_NEAR(drift, 31, 1);
}

}  // namespace
}  // namespace tarvo

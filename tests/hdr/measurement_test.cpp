/*
 * Checks how a long master and a shorter exposure of the same field are measured against each
 * other: where the long one stops agreeing, how wide the feather should be, which channels are
 * clipped in both, and what gain and offset link the two. The inputs are synthetic images whose
 * right answer follows from how they were built, so expected values can be worked out by hand. Two
 * fixtures carry the arithmetic: one steps through brightness bins for the verdict, the other is
 * an exact ramp for photometry. Tables of cases run under a trace name, so a failure tells which
 * row broke.
 */
#include "hdr/exposure_measurement.h"
#include "platform/errors.h"
#include "support/hdr_pairs.h"
#include "support/noise.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tarvo {
namespace {

using test::planarImage;

// Turns a refusal into text that a table can compare. A call that throws nothing yields a marker
// equal to no expected message, so a missing error shows up as a mismatch. Exceptions of other
// types pass through and fail the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HDRError& error) {
        return error.message();
    }
    return "<no error>";
}

// A long master that rises column by column through the fourteen brightness
// bins of the verdict (floor 0, span 1000), four columns to a bin, and a
// shorter layer at half its level with gain 2, which departs by `excess` of
// its level from bin `from` on.
struct VerdictFixture {
    // The 56 columns from 2 to 57 hold 14 bins of 4. The two columns at either side stay zero in
    // both images, so changing the width means changing the bin arithmetic too.
    static constexpr int64_t width = 60, height = 40;
    FITS longMaster;
    IntermediateExposure shorter;

    // A `from` beyond the last bin, 13, leaves the two images in agreement everywhere; the cases
    // pass 99 for this.
    VerdictFixture(int from, float excess) {
        std::vector<float> longPixels(width * height, 0), shortPixels(width * height, 0);
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 2; x < width - 2; ++x) {
                const int64_t bin = (x - 2) / 4;
                // Each bin sits at the middle of a step of 5 % of the span, starting at 35 %. Bin
                // 0 gives 375, bin 7 gives 725, and bin 13 gives 1025, which is above the nominal
                // peak of 1000.
                const float level = 1000 * (0.35f + 0.05f * (static_cast<float>(bin) + 0.5f));
                longPixels[static_cast<size_t>(y * width + x)] = level;
                // With an excess of 0.3 in bin 7 the short sample is 362.5 × 1.3 = 471.25, which
                // the gain of 2 turns into 942.5 against 725 in the long master. A negative excess
                // makes the shorter layer the darker one instead.
                shortPixels[static_cast<size_t>(y * width + x)] = level / 2 * (bin >= from ? 1 + excess : 1);
            }
        longMaster = planarImage(width, height, 1, longPixels);
        // Gain 2 and offset 0 undo the halving exactly, so bins without excess agree to the last
        // bit and only `excess` can cause a departure.
        shorter = {.exposure = 30,
                   .pixels = SharedBuffer<float>::copyOf(shortPixels),
                   .gains = {2},
                   .offsets = {0},
                   .floor = 0,
                   .peak = 1000};
    }
};

TEST(ExposureVerdict, TheFirstDepartureAfterAConsistentBinSetsTheThreshold) {
    struct Case {
        const char* name;
        int from;
        float excess;
        ExposureAssessment verdict;
    };
    // The expected percentage is the lower edge of the first departing bin, 35 + 5 × bin, held
    // between 45 and 98. Bin 7 gives 70, bin 1 gives 40 and is raised to 45, bin 13 gives 100 and
    // is lowered to 98. A departure counts as recoverable only when the shorter layer is the
    // brighter one and a consistent bin comes before it: a rise of 10 % is tolerated, and a drop
    // of 30 % makes the verdict uncertain.
    const Case cases[] = {
        {"agrees up to the top", 99, 0, ExposureAssessment::consistent()},
        {"falls below from bin 7", 7, 0.3f, ExposureAssessment::recoverable(70)},
        {"from bin 1, raised to 45", 1, 0.3f, ExposureAssessment::recoverable(45)},
        {"from bin 13, limited to 98", 13, 0.3f, ExposureAssessment::recoverable(98)},
        {"a small rise is no departure", 7, 0.1f, ExposureAssessment::consistent()},
        {"departs everywhere: no consistent bin before", 0, 0.3f, ExposureAssessment::uncertain()},
        {"falls short of the long master from bin 10", 10, -0.3f, ExposureAssessment::uncertain()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VerdictFixture f(c.from, c.excess);
        EXPECT_EQ(exposure::assessExposure(f.longMaster, f.shorter, 0, 1000), c.verdict);
    }
}

TEST(ExposureVerdict, SaturatedLongSamplesNeedAKnownShorterSample) {
    const VerdictFixture f(99, 0);
    FITS longMaster = f.longMaster;
    std::vector<uint8_t> flags(static_cast<size_t>(longMaster.plane()), 0);
    // One flagged sample is enough to ask the question. Index 100 is row 1, column 40, inside the
    // ramp, where the shorter layer has a real value.
    flags[100] = PixelQuality::saturated;
    longMaster.quality = SharedBuffer<uint8_t>::copyOf(flags);

    // Flags of zero state that the shorter sample is below saturation, which is different from
    // having no flags at all.
    IntermediateExposure known = f.shorter;
    known.quality = SharedBuffer<uint8_t>::filled(flags.size(), 0);
    IntermediateExposure unknown = f.shorter;  // no flags: saturation level unavailable
    IntermediateExposure outside = f.shorter;
    outside.quality = SharedBuffer<uint8_t>::filled(flags.size(), PixelQuality::outside);

    EXPECT_TRUE(exposure::saturationRecoverable(longMaster, std::vector{known}));
    // One usable layer suffices, even when a layer before it lies outside its data at that sample.
    EXPECT_TRUE(exposure::saturationRecoverable(longMaster, std::vector{outside, known}));
    EXPECT_FALSE(exposure::saturationRecoverable(longMaster, std::vector{unknown, outside}));
    // The fixture's own master does not carry the flag set above on the copy, so there is nothing
    // to recover and the answer is false, not trivially true.
    EXPECT_FALSE(exposure::saturationRecoverable(f.longMaster, std::vector{known}));
}

TEST(ExposureVerdict, SuggestedFeatherFollowsTheWorstRegistration) {
    const auto check = [](double rms, std::optional<double> width) {
        Alignment a;
        a.rms = rms;
        a.typicalStarWidth = width;
        return a;
    };
    // An infinite residual has to be limited before it becomes an integer, because converting an
    // out-of-range floating value to int is undefined in C++.
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Alignment> checks;
        std::optional<int> feather;
    };
    // Results stay within 3 to 32 pixels. A registration without a star width contributes nothing:
    // the residual of 9 in the third case does not widen the feather, which stays at 3. When no
    // registration has a width, or the list is empty, there is no suggestion.
    const Case cases[] = {
        {"two registrations", {check(0.4, 2.5), check(0.6, 3.1)}, 8},
        {"no star width known", {check(0.4, std::nullopt)}, std::nullopt},
        {"one without width is skipped", {check(9, std::nullopt), check(0.5, 1.0)}, 3},
        {"sharp stars", {check(0.1, 0.5)}, 3},
        {"huge residuals", {check(400, 3)}, 32},
        {"an endless residual", {check(infinity, 3)}, 32},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exposure::suggestedFeather(c.checks), c.feather);
    }
}

TEST(SharedPlateaus, NamesTheChannelsFlatInBothMasters) {
    constexpr int64_t w = 20, h = 20, plane = w * h;
    // Channel 1 is flat at its peak in both; channel 0 only in the long one;
    // channel 2 is bright but checkered, so no neighbour lies within 0.4 %.
    std::vector<float> longPixels(3 * plane), shortPixels(3 * plane);
    // The pattern alternates between 1.0 and 0.9 with the parity of x + y, so horizontal and
    // vertical neighbours differ by about 10 %, far beyond the tolerance. Planes follow one
    // another, so channel c starts at c × plane.
    for (int64_t i = 0; i < plane; ++i) {
        const float checker = ((i % w) + (i / w)) % 2 ? 1.0f : 0.9f;
        longPixels[static_cast<size_t>(i)] = 100;
        shortPixels[static_cast<size_t>(i)] = 50 * checker;
        longPixels[static_cast<size_t>(plane + i)] = 100;
        shortPixels[static_cast<size_t>(plane + i)] = 50;
        longPixels[static_cast<size_t>(2 * plane + i)] = 100 * checker;
        shortPixels[static_cast<size_t>(2 * plane + i)] = 50 * checker;
    }
    const FITS longMaster = planarImage(w, h, 3, longPixels);
    const std::vector<float> longPeaks{100, 100, 100}, shortPeaks{50, 50, 50};
    const std::optional<SharedBuffer<uint8_t>> unknown;
    // Only channel 1 is flat in both masters, so a flat top in the long one alone, as in channel
    // 0, is not reported. The optional is empty, which leaves the decision to the shape of the
    // samples.
    EXPECT_EQ(exposure::sharedPlateaus(longMaster, shortPixels, unknown, longPeaks, shortPeaks),
              std::vector<std::string>{"G"});
    // Below 55 % of the peak a flat zone is sky, not a plateau; no peak, no plateau.
    EXPECT_TRUE(
        exposure::sharedPlateaus(longMaster, shortPixels, unknown, std::vector<float>{100, 190, 100}, shortPeaks)
            .empty());
    // With a peak of 190 in the call before, the level of 100 is only 52.6 % of it and falls under
    // the limit. Here the peak is zero, which must give no plateau even though every sample
    // exceeds it.
    EXPECT_TRUE(exposure::sharedPlateaus(longMaster, shortPixels, unknown, std::vector<float>{100, 0, 100}, shortPeaks)
                    .empty());

    // A single plane is reported under its own name instead of a colour letter.
    const FITS mono = planarImage(w, h, 1, std::vector<float>(plane, 100));
    EXPECT_EQ(exposure::sharedPlateaus(mono, std::vector<float>(plane, 50), unknown, std::vector<float>{100},
                                       std::vector<float>{50}),
              std::vector<std::string>{"Mono"});
}

TEST(SharedPlateaus, AClippedTopIsFlatNotMerelySmooth) {
    constexpr int64_t w = 40, h = 40, plane = w * h;
    // A clipped long master and short tops: flat, or rounded so broadly that
    // neighbours differ by less than 0.07 %, well within 0.4 %, yet not flat;
    // each also uneven by 0.1 % from pixel to pixel, as calibration leaves a
    // clipped top, and a rounded one as broad as bright nebula cores are.
    const FITS longMaster = planarImage(w, h, 1, std::vector<float>(plane, 60000));
    // A sigma of 0 means no curvature, which also avoids dividing by zero. At the corner farthest
    // from the centre, r² is 800: sigma 200 leaves 99 % of the centre value, sigma 40 about 78 %.
    // The spread is relative, so 0.001 is about 30 units at a level of 30,000.
    const auto top = [](double sigma, double spread) {
        std::vector<float> pixels(plane);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const double r2 = (x - 20.0) * (x - 20.0) + (y - 20.0) * (y - 20.0);
                const double shape = sigma > 0 ? std::exp(-r2 / (2 * sigma * sigma)) : 1;
                const double unevenness = 1 + spread * test::gaussianNoise(7, y * w + x);
                pixels[static_cast<size_t>(y * w + x)] = static_cast<float>(30000 * shape * unevenness);
            }
        return pixels;
    };
    const auto flat = top(0, 0), rounded = top(200, 0), unevenFlat = top(0, 0.001), unevenRounded = top(40, 0.001);
    // The flank of a broad core: even between neighbours and without bend,
    // but sloping, so no top.
    std::vector<float> flank(plane);
    // The ramp runs from 27,000 to 29,925, at least 90 % of the short peak, in steps of under 0.28
    // %. Brightness and neighbour tolerance alone would therefore accept it; only the overall
    // slope tells it from a clipped top.
    for (int64_t i = 0; i < plane; ++i) flank[static_cast<size_t>(i)] = 27000 + 75 * static_cast<float>(i % w);
    const std::vector<float> peaks{60000}, shortPeaks{30000};
    const auto flags = [](uint8_t f) { return std::optional(SharedBuffer<uint8_t>::filled(plane, f)); };
    struct Case {
        const char* name;
        const std::vector<float>& shortPixels;
        std::optional<SharedBuffer<uint8_t>> shortFlags;
        bool plateau;
    };
    // Flags outrank shape. A saturated flag makes even a rounded top a plateau, while a zero flag
    // or an outside flag rules out a perfectly flat one. Shape decides only where saturation is
    // unknown, and there it must accept pixel noise of 0.1 % but reject curvature and slope.
    const Case cases[] = {
        {"flat, saturation unknown", flat, std::nullopt, true},
        {"flat, flagged saturated", flat, flags(PixelQuality::saturated), true},
        {"flat, known to lie below saturation", flat, flags(0), false},
        {"rounded, saturation unknown", rounded, std::nullopt, false},
        {"rounded, flagged saturated", rounded, flags(PixelQuality::saturated), true},
        {"flat, outside the registered data", flat, flags(PixelQuality::outside), false},
        {"flat and uneven, saturation unknown", unevenFlat, std::nullopt, true},
        {"rounded and uneven, saturation unknown", unevenRounded, std::nullopt, false},
        {"sloping, saturation unknown", flank, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!exposure::sharedPlateaus(longMaster, c.shortPixels, c.shortFlags, peaks, shortPeaks).empty(),
                  c.plateau);
    }
}

TEST(DeclaredLevel, AFlatTopBelowItIsFlaggedAsClippedAndASmoothTopIsNot) {
    constexpr int64_t w = 40, h = 40, plane = w * h;
    // A bright core that clipped at 55,000 though the card declares more,
    // and a top as bright but rounded, each a little noisy.
    const auto core = [](double clip, double sigma) {
        std::vector<float> pixels(plane);
        for (int64_t i = 0; i < plane; ++i) {
            const double x = static_cast<double>(i % w) - 20, y = static_cast<double>(i / w) - 20;
            const double light = 1000 + 80000 * std::exp(-(x * x + y * y) / (2 * sigma * sigma));
            // Noise is added before the limit, so the clipped core is flat at exactly 55,000 apart
            // from its rim. With sigma 8 the light passes that level within about 7 pixels of the
            // centre. The limit of 1e9 is never reached, so the rounded core peaks near 81,000
            // unclipped.
            pixels[static_cast<size_t>(i)] = static_cast<float>(std::min(light + 10 * test::gaussianNoise(3, i), clip));
        }
        return pixels;
    };
    const auto clipped = core(55000, 8), rounded = core(1e9, 60);
    const auto filled = [](uint8_t f) { return SharedBuffer<uint8_t>::filled(plane, f); };
    struct Case {
        const char* name;
        const std::vector<float>& pixels;
        std::optional<SharedBuffer<uint8_t>> flags;
        bool flagged;  // the centre comes out flagged saturated
    };
    const Case cases[] = {
        {"clipped below the declared level", clipped, filled(0), true},
        {"rounded below the declared level", rounded, filled(0), false},
        {"saturation unknown: left to the brightness rule", clipped, filled(PixelQuality::unknownSaturation), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FITS master = planarImage(w, h, 1, c.pixels);
        master.quality = c.flags;
        // Works on the master in place, so the flags are read back from the same object. The
        // checks mask the saturated bit because other bits, such as unknown saturation, may be set
        // as well.
        exposure::flagClipBelowDeclaredLevel(master);
        EXPECT_EQ(((*master.quality)[20 * w + 20] & PixelQuality::saturated) != 0, c.flagged);
        // The flanks below the top stay unflagged.
        EXPECT_EQ((*master.quality)[20 * w + 2] & PixelQuality::saturated, 0);
    }
}

// A long master whose samples all differ, rising along the rows, and a short
// master of it divided by one factor per channel: noise-free photometry.
struct ScaledPair {
    static constexpr int64_t w = 100, h = 100, plane = w * h;
    FITS longMaster;
    std::vector<float> shortPixels;

    explicit ScaledPair(const std::vector<float>& divisors) {
        const auto channels = static_cast<int64_t>(divisors.size());
        std::vector<float> longPixels(static_cast<size_t>(channels * plane));
        shortPixels.resize(longPixels.size());
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t i = 0; i < plane; ++i) {
                const auto k = static_cast<size_t>(c * plane + i);
                // Values run from 100 to 10,099 and are the same in each channel. Whole numbers of
                // this size are exact in a float, and so are their halves, which lets the test
                // with divisor 2 compare gains and offsets for equality.
                longPixels[k] = 100 + static_cast<float>(i);
                shortPixels[k] = longPixels[k] / divisors[static_cast<size_t>(c)];
            }
        longMaster = planarImage(w, h, channels, longPixels);
    }
    // Reads `shortPixels` at the time of the call, so a test can alter the short master after
    // construction and then measure it.
    exposure::PairMeasurement measure() const {
        return exposure::measurePair(longMaster, shortPixels, std::nullopt, false);
    }
};

TEST(Photometry, GainsAndOffsetsOfAScaledShortMaster) {
    const ScaledPair half({2, 2, 2});
    const auto m = half.measure();
    EXPECT_EQ(m.gains, (std::vector<float>{2, 2, 2}));
    EXPECT_EQ(m.offsets, (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(m.warnings.empty());
    EXPECT_EQ(m.longPeaks, std::vector<float>(3, 100 + ScaledPair::plane - 1));

    const std::string spread =
        "La escala difiere mucho entre canales. Revisa que los FITS estén sin estirar y con el mismo filtro.";
    // The divisors are the expected gains. A largest gain 1.31 times the smallest brings the
    // warning, and 1.25 times does not. Dividing by 1.31 rounds, hence the tolerance.
    const auto wide = ScaledPair({1.0f, 1.2f, 1.31f}).measure();
    EXPECT_NEAR(wide.gains[2], 1.31, 1e-4);
    EXPECT_EQ(wide.warnings, std::vector<std::string>{spread});
    EXPECT_TRUE(ScaledPair({1.0f, 1.2f, 1.25f}).measure().warnings.empty());

    // A channel without any short signal takes the other channels' gain.
    ScaledPair flat({2, 2, 2});
    // Overwrites the third plane alone with a constant, which has no variation from which a gain
    // could be fitted.
    std::fill(flat.shortPixels.begin() + 2 * ScaledPair::plane, flat.shortPixels.end(), 7.0f);
    const auto lacking = flat.measure();
    EXPECT_EQ(lacking.gains, (std::vector<float>{2, 2, 2}));
    EXPECT_EQ(lacking.warnings, std::vector<std::string>{
                                    "Un canal tiene poca señal en común. Se ha usado la escala de los otros canales."});
}

TEST(Photometry, RefusesMastersWithoutAMeasurableRelation) {
    const ScaledPair pair({2});
    const auto plane = static_cast<size_t>(ScaledPair::plane);
    const FITS flatLong = planarImage(ScaledPair::w, ScaledPair::h, 1, std::vector<float>(plane, 500));
    std::vector<uint8_t> outside(plane, PixelQuality::outside);
    // Leaves 100 of the 10,000 samples usable. The step of 97 shares no factor with the row width
    // of 100, so they fall one in each column instead of lining up.
    for (size_t i = 0; i < 100; ++i) outside[i * 97] = 0;
    const std::vector<float> constant(plane, 7);
    struct Case {
        const char* name;
        std::function<void()> measure;
        std::string message;
    };
    // Each case spoils one thing and keeps the rest measurable, so the message identifies the
    // check that refused. The closures hold references to the locals above and run before these go
    // out of scope.
    const Case cases[] = {
        {"flat long master", [&] { exposure::measurePair(flatLong, pair.shortPixels, std::nullopt, false); },
         "El máster largo no tiene suficiente rango de señal."},
        {"short master outside nearly everywhere",
         [&] {
             exposure::measurePair(pair.longMaster, pair.shortPixels, SharedBuffer<uint8_t>::copyOf(outside), true);
         },
         "Las imágenes apenas se solapan."},
        {"short master without signal", [&] { exposure::measurePair(pair.longMaster, constant, std::nullopt, false); },
         "No pude medir una relación de señal coherente entre los másteres."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.measure), c.message);
    }
}

// A short master at a 64th of the light, ever noisier: its gain keeps the
// truth within the uncertainty it states, and a gain too rough to trust is
// reported with its doubt.
TEST(Photometry, ANoisyShortMasterGivesAGainAsSureAsItSays) {
    struct Case {
        double noise;
        bool rough;
    };
    for (const auto& c : {Case{3, false}, Case{30, true}}) {
        SCOPED_TRACE(testing::Message() << "short noise " << c.noise);
        const test::PairOptions o{.sky = test::pairSky(41, 40, 64 * 12'000), .ratio = 64, .shortNoise = c.noise};
        const auto pair = test::simulatedPair(o);
        const auto m = exposure::measurePair(pair.longMaster, pair.shortMaster.pixels.span(), std::nullopt, false);
        // Relative error against the true ratio of 64, so that it compares directly with the
        // stated uncertainty, which is relative too.
        const double error = std::abs(m.gains[0] / 64 - 1);
        // The allowance is four times the stated uncertainty but at least 1 %: an uncertainty of
        // 0.001 still allows 0.01, and one of 0.02 allows 0.08.
        EXPECT_LT(error, std::max(0.01, 4 * m.gainUncertainties[0]));
        // An uncertainty above 0.5 % counts as rough, and the warning must appear in exactly those
        // cases, so neither a silent rough gain nor a needless warning passes.
        EXPECT_EQ(m.gainUncertainties[0] > 0.005, c.rough) << m.gainUncertainties[0];
        const bool warned = std::ranges::any_of(
            m.warnings, [](const std::string& w) { return w.starts_with("La corta tiene tanto ruido"); });
        EXPECT_EQ(warned, c.rough);
    }
}

}  // namespace
}  // namespace tarvo

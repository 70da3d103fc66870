/*
 * Checks how linear levels become displayed values from 0 to 1: the tone's gain, separate curves
 * per channel, the mappings for the TIFF and FITS looks, the local compression of highlights and
 * the suggested stretch. The sessions are bare, holding little more than the levels a mapping
 * reads, so a test fixes black, sky, peak and white by hand. The sky is the main anchor: the
 * mappings are expected to bring it to a stated target while the bright end stays at or below 1.
 * Refusals are compared by their exact message.
 */
#include "hdr/display_mapping.h"
#include "hdr/hdr_session.h"
#include "hdr/highlight_compression.h"
#include "hdr/suggested_mapping.h"
#include "hdr_fixtures.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(DisplayTone, GainActsOnlyWhereTheToneAsksForIt) {
    const HDRDisplayTone neutral{.coreBrightness = 100, .transitionSoftness = 30, .midtones = 0};
    const HDRDisplayTone darker{.coreBrightness = 60, .transitionSoftness = 50, .midtones = 10};
    // A peak that is zero, negative or not finite gives nothing to scale by, so the gain must fall
    // back to 1.
    for (const double peak : {0.0, -1.0, static_cast<double>(NAN), inf}) EXPECT_EQ(darker.gain(peak, 0.3), 1);
    EXPECT_EQ(neutral.gain(0.8, 0.3), 1);
    EXPECT_LT(darker.gain(0.9, 0.3), 1);

    const HDRDisplayTone shoulder{
        .coreBrightness = 100, .transitionSoftness = 50, .midtones = 0, .protectHighlights = true};
    EXPECT_EQ(shoulder.gain(0.5, 0.3), 1);
    // The shoulder starts at 0.55: an input of 1 is 0.45 above it with 0.45 of room, giving 0.55 +
    // 0.45 × 0.45 / 0.9 = 0.775. At 0.5, below the knee, nothing changes.
    EXPECT_DOUBLE_EQ(shoulder.gain(1, 0.3), 0.55 + 0.45 * 0.45 / 0.9);

    // Unlinked channels alone leave a tone neutral; protecting highlights does not.
    EXPECT_TRUE(
        (HDRDisplayTone{.coreBrightness = 100, .transitionSoftness = 0, .midtones = 0, .unlinkedChannels = true})
            .isNeutral());
    EXPECT_FALSE(shoulder.isNeutral());
}

TEST(DisplayTone, UnlinkedCurvesSendEachSkyToItsTarget) {
    // Each pair is a sky level and its noise. A balance needs exactly three pairs of finite
    // numbers; two, four or an infinite noise give none.
    EXPECT_FALSE(RGBScreenStretch::of({{1, 2}, {3, 4}}));
    EXPECT_FALSE(RGBScreenStretch::of({{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
    EXPECT_FALSE(RGBScreenStretch::of({{1, 2}, {3, std::numeric_limits<float>::infinity()}, {5, 6}}));
    const auto balance = RGBScreenStretch::of({{1000, 0}, {800, 10}, {600, 20}});
    ASSERT_TRUE(balance);
    // White is 60000 and the sky target 0.25. Black for the first channel is 1000 - 0.6 = 999.4; a
    // level under black gives 0, one over white gives 1 and NaN gives 0.
    const auto curve = balance->curve(60000, 0.25);
    EXPECT_DOUBLE_EQ(curve.black[0], 1000 - 1e-5 * 60000);  // no noise: just below the sky
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(curve.channel(c, balance->sky[static_cast<size_t>(c)]), 0.25, 1e-12);
        EXPECT_EQ(curve.channel(c, NAN), 0);
        EXPECT_EQ(curve.channel(c, static_cast<float>(curve.black[static_cast<size_t>(c)]) - 1), 0);
        EXPECT_DOUBLE_EQ(curve.channel(c, 70000), 1);
    }
}

TEST(DisplayMapping, StretchesTheSessionsLevels) {
    HDRSession session;
    session.displayBlack = 900;
    session.displaySky = 1000;
    session.signalFloor = 1000;
    session.signalPeak = 60000;
    session.referenceWhite = 300000;
    const HDRDisplayTone unlinked{
        .coreBrightness = 100, .transitionSoftness = 50, .midtones = 0, .unlinkedChannels = true};
    const HDRDisplayMapping mapping(session, 2.2, unlinked);
    EXPECT_FALSE(mapping.autoStretch);  // no balance: the linked stretch serves
    EXPECT_NEAR(mapping.display(300000), 1, 1e-12);
    const RGB mixed = mapping.rgb(NAN, 300000, 0, false);
    EXPECT_EQ(mixed.red, 0);
    EXPECT_NEAR(mixed.green, 1, 1e-12);
    EXPECT_EQ(mixed.blue, 0);

    // From 2.2 to 5.5 the target rises by 0.231, or 0.07 per unit of stretch. Continued down to
    // -0.6 that line would give 0.004; there the target is held at 0.06 instead.
    EXPECT_DOUBLE_EQ(FITSComparisonMapping::target(2.2), 0.2);
    EXPECT_DOUBLE_EQ(FITSComparisonMapping::target(-0.6), 0.06);
    EXPECT_NEAR(FITSComparisonMapping::target(5.5), 0.431, 1e-12);
    const FITSComparisonMapping fits(session, 2.2, {.coreBrightness = 40, .transitionSoftness = 90, .midtones = 0});
    EXPECT_NEAR(fits.rgb(1000, 1000, 1000).red, 0.2, 1e-6);
    EXPECT_LE(fits.rgb(1e9, 1e9, 1e9).red, 1);
    // The file's top is the reference white: a recovered core between the
    // long master's peak and the white keeps its structure below the knee.
    EXPECT_NEAR(fits.rgb(300000, 300000, 300000).red, 0.9 + 0.06 * 0.1 / (0.06 + 0.1), 1e-6);
    // The reference white comes to 0.96 before the knee at 0.9 and to 0.9375 after it. The long
    // master's peak has to stay under the knee, and 150000, two and a half times that peak, must
    // be visibly brighter.
    const double peak = fits.rgb(60000, 60000, 60000).red, between = fits.rgb(150000, 150000, 150000).red;
    EXPECT_LT(peak, 0.9);
    EXPECT_GT(between - peak, 0.05);
}

// The TIFF look and file put the sky where the FITS looks show it at the
// same stretch, whether the white is the long master's peak or a recovered
// core far above it; the stretch still moves it, and the white stays white.
TEST(DisplayMapping, TheTIFFLookKeepsTheSkyWhereTheScreenShowsIt) {
    struct Case {
        float black, sky, white;
    };
    for (const auto& [black, sky, white] :
         {Case{990, 1000, 338935}, Case{900, 1000, 60000}, Case{1.5f, 2, 25000}, Case{90, 100, 2e6f}}) {
        HDRSession session;
        session.displayBlack = black;
        session.displaySky = sky;
        session.signalFloor = sky;
        // Where white exceeds 60000 the peak stays there, which models a recovered core above the
        // long master's own range; in the other two cases peak and white coincide.
        session.signalPeak = std::min(white, 60000.0f);
        session.referenceWhite = white;
        for (const double stretch : {1.0, 2.2, 4.0}) {
            SCOPED_TRACE(testing::Message() << "white " << white << ", stretch " << stretch);
            const HDRDisplayMapping tiff(session, stretch, {});
            const FITSComparisonMapping fits(session, stretch, {});
            EXPECT_NEAR(tiff.rgb(sky, sky, sky, true).green, FITSComparisonMapping::target(stretch), 1e-3);
            EXPECT_NEAR(tiff.rgb(sky, sky, sky, true).green, fits.rgb(sky, sky, sky).green, 1e-3);
            EXPECT_NEAR(tiff.display(white), 1, 1e-9);
            EXPECT_EQ(tiff.display(sky - 3 * (sky - black)), 0);
        }
    }
    // A white below the sky leaves the stretch to its strength alone.
    HDRSession inverted;
    inverted.displayBlack = 900;
    inverted.displaySky = 1000;
    inverted.referenceWhite = 500;
    const HDRDisplayMapping mapping(inverted, 2.2, {});
    // 10 to the power 2.2 is about 158.5, whose asinh is about 5.76.
    EXPECT_DOUBLE_EQ(mapping.denominator, std::asinh(std::pow(10.0, 2.2)));
}

// A background of 100 with a 4 × 4 core in the middle, rows and columns 30 to 33 for a side of 64.
// The first sample is NaN to show that missing data stays missing, and the first two cards are
// marks of earlier processing that compression has to drop or replace.
FITS highlightImage(int64_t side, float core) {
    std::vector<float> pixels(static_cast<size_t>(side * side), 100);
    for (int64_t y = side / 2 - 2; y < side / 2 + 2; ++y)
        for (int64_t x = side / 2 - 2; x < side / 2 + 2; ++x) pixels[static_cast<size_t>(y * side + x)] = core;
    pixels[0] = NAN;
    return test::planarImage(side, side, 1, pixels, {{"QZSTRET", "1.5"}, {"QZHDRCMP", "T"}, {"OBJECT", "'M42'"}});
}

TEST(HighlightCompression, FlattensBrightCoresAboutTheSky) {
    const FITS image = highlightImage(64, 1000);
    // A scale of 0 and an amount of 101 are both refused; the message shows that the scale is
    // checked first.
    EXPECT_EQ(test::errorMessage([&] { compressHDRHighlights(image, 0, 101); }),
              "No hay una escala de señal válida para comprimir el HDR.");
    EXPECT_EQ(test::errorMessage([&] { compressHDRHighlights(image, 1000, 101); }), "Compresión HDR fuera de rango.");
    EXPECT_EQ(test::errorMessage([&] { compressHDRHighlights(image, 1000, NAN); }), "Compresión HDR fuera de rango.");
    EXPECT_EQ(compressHDRHighlights(image, 1000, 0).cards, image.cards);

    const FITS flat = test::planarImage(64, 64, 1, std::vector<float>(64 * 64, 100));
    EXPECT_EQ(test::errorMessage([&] { compressHDRHighlights(flat, 1000, 50); }),
              "No hay suficientes altas luces para estimar la compresión local.");

    const FITS compressed = compressHDRHighlights(image, 1000, 100);
    const int64_t core = 32 * 64 + 32;
    EXPECT_LT(compressed.pixels[static_cast<size_t>(core)], 1000);
    EXPECT_GT(compressed.pixels[static_cast<size_t>(core)], 100);
    EXPECT_EQ(compressed.pixels[5], 100);  // the sky keeps its level
    EXPECT_TRUE(std::isnan(compressed.pixels[0]));
    EXPECT_EQ(test::valueOf(compressed, "OBJECT"), "M42");
    // Only OBJECT and the new card remain: the old stretch and compression cards described pixels
    // that have since changed.
    ASSERT_EQ(compressed.cards.size(), 2u);
    std::string card = "QZHDRCMP=                    T / Nonlinear local highlight compression";
    card.resize(80, ' ');
    EXPECT_EQ(compressed.cards.back(), card);
}

TEST(SuggestedMapping, PutsTheSkyLowAndTheTopAt96Percent) {
    const FITS image = highlightImage(64, 1000);
    const SuggestedHDRMapping mapping(image);
    EXPECT_NEAR(mapping.value(0, 1000), 0.96, 1e-12);
    EXPECT_LE(mapping.value(0, 5000), 1);
    EXPECT_EQ(mapping.value(0, NAN), 0);
    EXPECT_EQ(mapping.value(0, static_cast<float>(mapping.black) - 1), 0);
    // A sky without spread puts black a millionth of the range below it.
    EXPECT_DOUBLE_EQ(mapping.black, 100 - 900 * 1e-6);
    const auto picture = mapping.preview(image, {0, 0, 64, 64}, 32);
    EXPECT_EQ(picture.width, 32);

    const auto balanced = SuggestedHDRMapping(image, RGBScreenStretch::of({{100, 1}, {100, 1}, {100, 1}}));
    EXPECT_NEAR(balanced.value(1, 100), 0.24, 1e-12);

    // 16 samples are too few to judge; 64 are enough in number but, being equal, leave no range to
    // stretch.
    EXPECT_EQ(test::errorMessage([] { SuggestedHDRMapping(test::planarImage(4, 4, 1, std::vector<float>(16, 1))); }),
              "Hay demasiado pocos datos válidos para sugerir un estirado.");
    EXPECT_EQ(test::errorMessage([] { SuggestedHDRMapping(test::planarImage(8, 8, 1, std::vector<float>(64, 1))); }),
              "No hay rango suficiente para sugerir un estirado.");
}

TEST(SuggestedMapping, NeedsABlendToShow) {
    HDRSession session;
    // The session has only a long master: the refusal rests on the option to keep it, which leaves
    // no short signal to show.
    session.longMaster = test::planarImage(32, 32, 1, std::vector<float>(1024, 100));
    EXPECT_EQ(test::errorMessage([&] { SuggestedHDRPreview::of(session, {.preserveLong = true}, false); }),
              "La fusión actual no incorpora señal de las exposiciones cortas.");
}

}  // namespace
}  // namespace tarvo

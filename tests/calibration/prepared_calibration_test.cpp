/*
 * Checks the arithmetic that turns a light into a calibrated one: the dark is subtracted, scaled
 * if asked, then the bias times a factor k, and the result is divided by the flat over its level.
 * A PreparedCalibration is built either from settings that name master files or by hand with its
 * fields set directly, and calibrate then takes the light with the dark and its options. Simulated
 * frames must give back their sky, varied samples must match the formula bit for bit, and bad
 * settings must be refused with an HDRError whose text is shown to the user.
 */
#include "calibration/prepared_calibration.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace tarvo {
namespace {

using test::Noise;
using test::SensorModel;

// A sky of gentle gradients and a few bright spots, all positive.
std::vector<float> skyOf(const SensorModel& sensor) {
    // Values run from 800 to 1088, plus 9000 at every 211th sample. Being above zero, they keep
    // the relative tolerance of the recovery check above zero too.
    std::vector<float> sky(static_cast<size_t>(sensor.width * sensor.height));
    for (size_t i = 0; i < sky.size(); ++i)
        sky[i] = 800 + 3 * static_cast<float>(i % 97) + (i % 211 == 0 ? 9000.0f : 0.0f);
    return sky;
}

// The parameter is the sensor's Bayer pattern, with an empty string for a mono sensor.
class PreparedCalibrationTest : public ::testing::TestWithParam<std::string> {
protected:
    test::TemporaryFolder folder;
    SensorModel sensor;

    // Runs before each test body, so the frames made there already carry the pattern.
    void SetUp() override { sensor.bayer = GetParam(); }

    // Returns the path, ready to be assigned to a master in the settings.
    std::filesystem::path write(const std::string& name, const FITS& image) {
        test::writeFloatFITS(folder / name, image);
        return folder / name;
    }

    // A light of 300 s calibrated with noiseless masters must give back the sky,
    // scaled by the flat's level alone.
    void expectSkyRecovered(const FITS& calibrated, const PreparedCalibration& prepared) {
        const auto sky = skyOf(sensor);
        // Holds for images calibrated with reveal = false, which stay a single plane. A fatal
        // failure here leaves this helper only, and the test that called it goes on.
        ASSERT_EQ(calibrated.sampleCount(), sensor.width * sensor.height);
        for (int64_t i = 0; i < calibrated.sampleCount(); ++i) {
            const int64_t x = i % sensor.width;
            const int64_t y = i / sensor.width;
            // The four levels go by cell, row first: x = 3, y = 2 gives index 2 * 0 + 1 = 1.
            // Without a pattern there is one level, at index 0.
            const float level = prepared.flatLevels[static_cast<size_t>(prepared.pattern ? 2 * (y % 2) + x % 2 : 0)];
            // The flat carries the vignetting times sensor.flatLevel. Dividing by flat / level
            // cancels the vignetting and leaves the factor level / flatLevel.
            const double expected = sky[static_cast<size_t>(i)] * level / sensor.flatLevel;
            ASSERT_NEAR(calibrated.pixels[static_cast<size_t>(i)], expected, 1e-5 * expected) << "sample " << i;
        }
    }
};

TEST_P(PreparedCalibrationTest, NoiselessBiasThermalSignalAndVignettingCalibrateOut) {
    StackCalibration settings;
    settings.bias = write("bias.fits", test::biasFrame(sensor, 0, Noise::none));
    settings.flat = write("flat.fits", test::flatFrame(sensor, 0, Noise::none));
    // The simulated flat holds the bias as well, which must come out before its levels are taken,
    // or the division would not follow the vignetting.
    settings.flatCorrection = FlatCorrection::bias;
    const FITS light = test::lightFrame(sensor, 300, skyOf(sensor));
    const PreparedCalibration prepared(settings, light);
    EXPECT_EQ(prepared.flatLevels.size(), sensor.bayer.empty() ? 1u : 4u);

    // The dark at the light's exposure holds the bias: the bias is not taken twice.
    const FITS dark = test::darkFrame(sensor, 300, 0, Noise::none);
    expectSkyRecovered(prepared.calibrate(light, {.dark = &dark, .darkHasBias = true, .reveal = false}), prepared);

    // A dark of 60 s scaled by 5 takes four biases too many, which the bias puts back.
    const FITS shortDark = test::darkFrame(sensor, 60, 0, Noise::none);
    expectSkyRecovered(
        prepared.calibrate(light, {.dark = &shortDark, .darkHasBias = true, .darkScale = 5, .reveal = false}),
        prepared);

    // A dark already without its bias, and the bias apart.
    FITS thermal = dark;
    // The bias is taken from the sensor model sample by sample, so only thermal signal is left and
    // calibrate must subtract the bias itself.
    const auto out = thermal.pixels.mutableSpan();
    for (int64_t i = 0; i < thermal.sampleCount(); ++i)
        out[static_cast<size_t>(i)] -= static_cast<float>(sensor.biasAt(i));
    expectSkyRecovered(prepared.calibrate(light, {.dark = &thermal, .darkHasBias = false, .reveal = false}), prepared);

    // With reveal left at its default, a Bayer light comes out as three channels, while a mono
    // light stays at one.
    const FITS revealed = prepared.calibrate(light, {.dark = &dark});
    EXPECT_EQ(revealed.channels, sensor.bayer.empty() ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(MonoAndBayer, PreparedCalibrationTest, ::testing::Values("", "RGGB"));

// Repeats four values over the 2 × 2 cells. The width is even, so i % 2 is the column's parity: i
// = 65 lies in row 1, column 1, and takes cells[3].
FITS flatOfLevels(const std::array<float, 4>& cells) {
    return test::makeImage(64, 64, 1, [&](int64_t i) { return cells[static_cast<size_t>(2 * (i / 64 % 2) + i % 2)]; });
}

TEST(FlatLevels, PerCellWithTheirColourNote) {
    const auto pattern = BayerPattern::of(test::planarImage(64, 64, 1, {}, {{"BAYERPAT", "'RGGB'"}}));
    const FITS flat = flatOfLevels({2000, 2400, 2600, 1500});
    const auto equalized = PreparedCalibration::levels(flat, pattern, true);
    EXPECT_EQ(equalized.levels, (std::vector<float>{2000, 2400, 2600, 1500}));
    // The colours are relative to green, whose two cells average (2400 + 2600) / 2 = 2500: red is
    // 2000 / 2500 = 0.80 and blue 1500 / 2500 = 0.60.
    EXPECT_EQ(
        *equalized.note,
        "Flat con canales igualados: cada color se normaliza por su nivel y el flat solo corrige viñeteo y polvo; "
        "se conserva el balance de color de los lights. Color del flat: R 0,80 · G 1,00 · B 0,60.");
    const auto pooled = PreparedCalibration::levels(flat, pattern, false);
    // Each value fills a quarter of the samples. In order they are 1500, 2000, 2400 and 2600, so
    // the lower middle falls at the end of the 2000s. The vector still has one entry per cell.
    EXPECT_EQ(pooled.levels, std::vector<float>(4, 2000));  // the lower middle of all samples
    EXPECT_TRUE(pooled.note->starts_with("Flat sin igualar canales: un solo nivel para todos los colores"));

    // Without a pattern there are no colours to equalize: one level and no note, even with the
    // flag set.
    const auto mono = PreparedCalibration::levels(flatOfLevels({900, 900, 900, 900}), std::nullopt, true);
    EXPECT_EQ(mono.levels, std::vector<float>{900});
    EXPECT_FALSE(mono.note);

    try {
        // One cell at zero is enough to refuse the flat, since its level would become a divisor.
        PreparedCalibration::levels(flatOfLevels({900, 0, 900, 900}), pattern, true);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El flat tiene un nivel central inválido. Revisa su calibración.");
    }
}

TEST(PreparedCalibrationArithmetic, FollowsTheBiasFactorAndTheDarkestFlat) {
    // Filled in by hand, so no file or setting takes part.
    PreparedCalibration prepared;
    prepared.bias = test::makeImage(32, 32, 1, [](int64_t) { return 100.0f; });
    const FITS light = test::makeImage(32, 32, 1, [](int64_t) { return 1000.0f; });
    const FITS dark = test::makeImage(32, 32, 1, [](int64_t) { return 300.0f; });
    EXPECT_EQ(prepared.calibrate(light).pixels[0], 900);                                                // bias only
    EXPECT_EQ(prepared.calibrate(light, {.dark = &dark, .darkHasBias = true}).pixels[0], 700);          // k = 0
    EXPECT_EQ(prepared.calibrate(light, {.dark = &dark, .darkHasBias = false}).pixels[0], 600);         // k = 1
    // The dark counts as holding the bias by default, so k = 1 - 2 = -1: twice the dark removes
    // one bias too many, and 100 goes back, giving 500.
    EXPECT_EQ(prepared.calibrate(light, {.dark = &dark, .darkScale = 2}).pixels[0], 1000 - 600 + 100);  // k = -1

    // Sample 0 sits exactly on the threshold, which does not pass, and sample 1 is NaN. Both must
    // give NaN; the rest divide by 0.5, so (1000 - 100) / 0.5 = 1800.
    prepared.flat = test::makeImage(32, 32, 1, [](int64_t i) { return i == 0 ? 0.05f : i == 1 ? NAN : 0.5f; });
    prepared.flatLevels = {1};
    const FITS divided = prepared.calibrate(light);
    EXPECT_TRUE(std::isnan(divided.pixels[0]));
    EXPECT_TRUE(std::isnan(divided.pixels[1]));
    EXPECT_EQ(divided.pixels[2], 1800);

    // Without the bias, the surplus taken by a scaled dark cannot be put back, so the same call
    // that worked above must throw.
    prepared.bias.reset();
    try {
        prepared.calibrate(light, {.dark = &dark, .darkScale = 2});
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Escalar el dark exige un máster bias.");
    }
    // The flat is the master still in place, and its width of 32 does not match this light's 40.
    const FITS small = test::makeImage(40, 32, 1, [](int64_t) { return 1.0f; });
    EXPECT_THROW(prepared.calibrate(small), HDRError);
}

// Varied samples, with NaN, infinities and the flat's threshold among them.
FITS variedImage(int64_t width, int64_t height, int64_t channels, uint32_t seed, const std::vector<float>& specials) {
    // A fixed seed gives the same samples in every run, so a failing sample number can be looked
    // up again.
    std::mt19937 random(seed);
    return test::makeImage(width, height, channels, [&](int64_t) {
        const auto pick = random();
        // About one sample in seven is a special value. The others are multiples of 0.37 up to
        // 3999 * 0.37, which keeps rounding in play.
        return pick % 7 == 0 ? specials[pick / 7 % specials.size()] : static_cast<float>(pick % 4000) * 0.37f;
    });
}

TEST(PreparedCalibrationArithmetic, EverySampleAsItsFormulaGivesIt) {
    // Two lanes and a few samples more in each row.
    constexpr int64_t width = 133, height = 4;
    // 3e38 times the dark scale of 2.5 overflows a float to infinity, and -0.0 shows up a lost
    // sign.
    const std::vector<float> lightSpecials{NAN, INFINITY, -INFINITY, 3e38f, -0.0f};
    // Over a level of 0.25, 3e38 overflows to infinity, which must be rejected just as an infinite
    // flat sample is.
    const std::vector<float> flatSpecials{0, 0.05f, 0.050001f, -1, NAN, INFINITY, 1e-30f, 3e38f};
    const FITS bayerHeader = test::planarImage(width, height, 1, {}, {{"BAYERPAT", "'RGGB'"}});
    for (const bool bayer : {false, true}) {
        // A Bayer light is one plane with a level for each cell; the other is three planes with a
        // level for each channel.
        const int64_t channels = bayer ? 1 : 3;
        const FITS light = variedImage(width, height, channels, 1, lightSpecials);
        const FITS dark = variedImage(width, height, channels, 2, lightSpecials);
        PreparedCalibration prepared;
        if (bayer) prepared.pattern = BayerPattern::of(bayerHeader);
        const FITS bias = variedImage(width, height, channels, 3, {NAN});
        const FITS flat = variedImage(width, height, channels, 4, flatSpecials);
        const std::vector<float> levels =
            bayer ? std::vector<float>{900, 1100, 1000, 1.5f} : std::vector<float>{900, 1100, 0.25f};
        // Each bit of kind switches one option. Kind 19 = 16 + 2 + 1 has a dark and a bias, no
        // flat, a dark without bias and a scale of 2.5.
        for (int kind = 0; kind < 32; ++kind) {
            const bool withDark = kind & 1, withBias = kind & 2, withFlat = kind & 4, darkHasBias = kind & 8;
            const double darkScale = kind & 16 ? 2.5 : 1;
            if (darkScale != 1 && !(withDark && withBias)) continue;  // refused, as tested above
            prepared.bias = withBias ? std::optional(bias) : std::nullopt;
            prepared.flat = withFlat ? std::optional(flat) : std::nullopt;
            prepared.flatLevels = withFlat ? levels : std::vector<float>{};
            const FITS calibrated = prepared.calibrate(light, {.dark = withDark ? &dark : nullptr,
                                                               .darkHasBias = darkHasBias,
                                                               .darkScale = darkScale,
                                                               .reveal = false});

            const auto scale = static_cast<float>(darkScale);
            float biasFactor = 1;
            // With a scale of 2.5 the factor is 1 - 2.5 = -1.5, which adds bias back.
            if (withDark && darkHasBias) biasFactor = darkScale != 1 ? 1 - scale : 0;
            for (int64_t i = 0; i < light.sampleCount(); ++i) {
                const auto at = static_cast<size_t>(i);
                // Planes follow one another: sample 532 = 133 * 4 is x = 0, y = 0 of plane 1.
                const int64_t x = i % width, y = i / width % height, c = i / (width * height);
                float value = light.pixels[at];
                // Dark, bias and flat are applied in this order because float rounding depends on
                // it and the results are compared bit for bit.
                if (withDark) value -= darkScale != 1 ? scale * dark.pixels[at] : dark.pixels[at];
                // A factor of 0 must skip the bias altogether: 0 * NaN is NaN, and this bias has
                // NaN samples.
                if (withBias && biasFactor != 0) value -= biasFactor * bias.pixels[at];
                if (withFlat) {
                    const float f = flat.pixels[at] / levels[static_cast<size_t>(bayer ? BayerPattern::cell(x, y) : c)];
                    // The comparison is false for NaN and at 0.05 itself, and isfinite stops
                    // infinity, so such samples become NaN.
                    value = f > 0.05f && std::isfinite(f) ? value / f : NAN;
                }
                // Comparing bits lets NaN match NaN, which == never does, and tells -0.0 from 0.0.
                ASSERT_EQ(std::bit_cast<uint32_t>(calibrated.pixels[at]), std::bit_cast<uint32_t>(value))
                    << "kind " << kind << (bayer ? " (Bayer)" : "") << ", sample " << i;
            }
        }
    }
}

TEST(PreparedCalibrationSettings, RefusesAFlatCorrectionWithoutItsMaster) {
    test::TemporaryFolder folder;
    SensorModel sensor;
    test::writeFloatFITS(folder / "flat.fits", test::flatFrame(sensor, 0, Noise::none));
    const FITS light = test::lightFrame(sensor, 300, skyOf(sensor));
    StackCalibration settings;
    settings.flat = folder / "flat.fits";
    settings.flatCorrection = FlatCorrection::bias;
    try {
        PreparedCalibration(settings, light);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Selecciona un máster bias para corregir el flat.");
    }
    settings.flatCorrection = FlatCorrection::darkFlat;
    try {
        PreparedCalibration(settings, light);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Selecciona un máster dark-flat.");
    }
    // Without a flat the correction is not looked at.
    settings.flat.reset();
    EXPECT_FALSE(PreparedCalibration(settings, light).flat);

    // A bias declared as a dark does not serve as bias.
    test::writeFloatFITS(folder / "bias.fits", test::darkFrame(sensor, 10, 0, Noise::none));
    settings.bias = folder / "bias.fits";
    try {
        PreparedCalibration(settings, light);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(),
                  "bias.fits no corresponde a un máster bias. Revisa el tipo de toma en la cabecera FITS.");
    }
}

TEST(NonEmptyJoined, JoinsWithOneSpace) {
    // Nothing to join gives no value, not an empty string.
    EXPECT_FALSE(nonEmptyJoined({}));
    EXPECT_EQ(*nonEmptyJoined({"Uno.", "Dos."}), "Uno. Dos.");
}

}  // namespace
}  // namespace tarvo

/*
 * Checks how masters and lights are brought to the same units before calibration. inLightUnits
 * gets a master, its role and the lights' units, and multiplies the samples, leaves them alone or
 * throws, reporting through a notes vector that the caller owns. LightUnits::of works out those
 * units from a light's header and file, and darkHoldsBias judges a dark against a bias. The frames
 * come from one small simulated sensor and are altered by the helpers here, so each expected
 * result follows from a known change.
 */
#include "calibration/master_units.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

using test::Noise;

// The image comes by value, so one const frame can serve several cases.
FITS scaled(FITS image, float by) {
    for (auto& v : image.pixels.mutableSpan()) v *= by;
    return image;
}

// Added to scaled(bias, 0), 1 gives a frame of ones: whole numbers that also lie between 0 and 1.
FITS operator+(FITS image, float by) {
    for (auto& v : image.pixels.mutableSpan()) v += by;
    return image;
}

FITS withBits(FITS image, const std::string& bits) { return test::withCards(std::move(image), {{"BITPIX", bits}}); }

const test::SensorModel sensor{.width = 64, .height = 48};

TEST(MasterUnits, AMasterOfZeroToOneIsBroughtToTheLightsADU) {
    struct Case {
        const char* name;
        FITS master;
        StackCalibrationRole role;
        LightUnits lights;
        float factor;                                             // 0: left as it is
        const char* told = "m.fits está en una escala de 0 a 1";  // the note, when there is one
    };
    const FITS bias = test::biasFrame(sensor, 1);
    const FITS flat = test::flatFrame(sensor, 2);
    // The level decides the 12-bit cases. A bias of about 500 ADU divided by 4095 and multiplied
    // by 65535 becomes 8001, above the lights' 1000, so it is left alone. Divided by 65535
    // instead, it returns to about 500 and the factor applies.
    const std::vector<Case> cases = {
        {"bias of 0 to 1, 16-bit lights",
         scaled(bias, 1 / 65535.0f),
         StackCalibrationRole::bias,
         {.knownLevel = 1000},
         65535},
        {"bias of 0 to 1 with one hot sample past 1",
         [&] {
             // A single sample just above 1 must not make the whole master count as ADU: the
             // factor expected is still 65535.
             FITS hot = scaled(bias, 1 / 65535.0f);
             hot.pixels.mutableSpan()[100] = 1.0005f;
             return hot;
         }(),
         StackCalibrationRole::bias,
         {.knownLevel = 1000},
         65535},
        // A bias of whole ADU is in ADU, whatever its range.
        {"a token bias of one ADU", scaled(bias, 0) + 1, StackCalibrationRole::bias, {.knownLevel = 1000}, 0},
        // A master of 0 to 1 that would outshine the lights at 65535 is taken
        // as it stands, and told.
        {"a bias of 0 to 1 of a 12-bit camera",
         scaled(bias, 1 / 4095.0f),
         StackCalibrationRole::bias,
         {.knownLevel = 1000},
         0,
         "m.fits tiene sus muestras entre 0 y 1, pero llevado a ADU (× 65.535) su nivel (8001 ADU) superaría el de "
         "los lights (1000 ADU): se usa tal cual"},
        {"a dark of 0 to 1 of a 12-bit camera",
         scaled(test::darkFrame(sensor, 300, 3), 1 / 4095.0f),
         StackCalibrationRole::dark,
         {.knownLevel = 1000},
         0,
         "m.fits tiene sus muestras entre 0 y 1, pero llevado a ADU"},
        {"flat of 0 to 1, 8-bit lights",
         scaled(flat, 1 / 65535.0f),
         StackCalibrationRole::flat,
         {.fullScale = 255},
         255},
        {"dark of 0 to 1, lights of 0 to 1",
         scaled(test::darkFrame(sensor, 300, 3), 1 / 65535.0f),
         StackCalibrationRole::dark,
         {.normalised = true},
         0},
        {"bias in ADU, lights in ADU", bias, StackCalibrationRole::bias, {}, 0},
        {"flat in ADU, lights of 0 to 1", flat, StackCalibrationRole::flat, {.normalised = true}, 0},
        {"integer bias of zeros and ones", withBits(scaled(bias, 0), "16"), StackCalibrationRole::bias, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so that its size counts the notes of this case alone.
        std::vector<std::string> notes;
        const FITS out = inLightUnits(c.master, c.role, c.lights, "m.fits", notes);
        ASSERT_EQ(out.pixels.size(), c.master.pixels.size());
        const float factor = c.factor == 0 ? 1 : c.factor;
        // Exact equality holds because the expected value is the same single float multiplication.
        // The step of 97 visits 32 of the 3072 samples.
        for (size_t i = 0; i < out.pixels.size(); i += 97) EXPECT_EQ(out.pixels[i], c.master.pixels[i] * factor);
        // A note is due when the samples were scaled, or when the case brings its own text in
        // place of the default. The std::string makes this a comparison of text and not of
        // pointers.
        const bool told = c.factor != 0 || c.told != std::string("m.fits está en una escala de 0 a 1");
        // Fatal on a mismatch, since notes[0] is read next.
        ASSERT_EQ(notes.size(), told ? 1u : 0u);
        if (told) {
            EXPECT_NE(notes[0].find(c.told), std::string::npos) << notes[0];
        }
    }
}

// The flat in ADU above is accepted beside lights of 0 to 1, because a flat is divided by its own
// level and its units cancel. A bias is subtracted, so its units must match.
TEST(MasterUnits, ASubtractedMasterInADUBesideLightsOfZeroToOneIsRefused) {
    std::vector<std::string> notes;
    EXPECT_THROW(
        inLightUnits(test::biasFrame(sensor, 1), StackCalibrationRole::bias, {.normalised = true}, "b.fits", notes),
        HDRError);
}

TEST(MasterUnits, LightsOfIntegerSamplesAreADUAndFloatLightsAreJudgedByTheirLevel) {
    const test::TemporaryFolder folder;
    const std::vector<float> sky(static_cast<size_t>(sensor.width * sensor.height), 300);
    const FITS light = test::lightFrame(sensor, 300, sky);
    const auto adu = test::writeFrames(folder.path(), "adu", {light}).front();
    // The same light, differing from the first in the scale of its samples.
    const auto unit = test::writeFrames(folder.path(), "unit", {scaled(light, 1 / 65535.0f)}).front();
    EXPECT_FALSE(LightUnits::of(FITS::readHeader(adu), adu).normalised);
    EXPECT_TRUE(LightUnits::of(FITS::readHeader(unit), unit).normalised);
    // The header alone settles integer lights: the file is not read.
    const auto units = LightUnits::of(withBits(light, "8"), folder / "absent.fits");
    EXPECT_FALSE(units.normalised);
    // 8 bits hold values up to 2^8 - 1 = 255.
    EXPECT_EQ(units.fullScale, 255);
}

TEST(MasterUnits, ADarkBelowTheBiasLevelHasHadTheBiasTakenOut) {
    // Without noise, taking this bias out of the dark leaves the thermal signal with no scatter
    // from the bias.
    const FITS bias = test::biasFrame(sensor, 1, Noise::none);
    const FITS withBias = test::darkFrame(sensor, 300, 1, Noise::none);
    FITS without = withBias;
    auto out = without.pixels.mutableSpan();
    for (size_t i = 0; i < out.size(); ++i) out[i] -= bias.pixels[i];
    // Even a short dark with hardly any thermal signal holds the bias.
    const FITS shortDark = test::darkFrame(sensor, 0.5, 2);
    // Shared by the calls below, so their order matters: it must stay empty through the darks that
    // hold the bias and the call without a bias, and then gain exactly one note.
    std::vector<std::string> notes;
    EXPECT_TRUE(darkHoldsBias(withBias, true, &bias, "d.fits", notes));
    EXPECT_TRUE(darkHoldsBias(shortDark, true, &bias, "d.fits", notes));
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(darkHoldsBias(without, true, nullptr, "d.fits", notes));  // no bias to judge by
    EXPECT_FALSE(darkHoldsBias(without, true, &bias, "d.fits", notes));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("d.fits no incluye el bias"), std::string::npos) << notes[0];
    // The same dark was judged to hold the bias above; passing false overrides that verdict.
    EXPECT_FALSE(darkHoldsBias(withBias, false, &bias, "d.fits", notes));  // as the user said
}

// A warm sensor's thermal signal passes the bias level over most pixels:
// the coldest pixels still tell a dark without bias from one with it.
TEST(MasterUnits, AWarmDarkWithoutBiasIsToldByItsColdestPixels) {
    for (const double rate : {1.2, 2.0}) {
        SCOPED_TRACE(rate);
        test::SensorModel warm = sensor;
        warm.darkCurrent = rate;
        const FITS bias = test::biasFrame(warm, 1, Noise::none);
        const FITS withBias = test::darkFrame(warm, 300, 1);
        FITS without = withBias;
        auto out = without.pixels.mutableSpan();
        for (size_t i = 0; i < out.size(); ++i) out[i] -= bias.pixels[i];
        // Renewed for each rate, or the note of the first pass would break the check for an empty
        // vector in the second.
        std::vector<std::string> notes;
        EXPECT_TRUE(darkHoldsBias(withBias, true, &bias, "d.fits", notes));
        EXPECT_TRUE(notes.empty());
        EXPECT_FALSE(darkHoldsBias(without, true, &bias, "d.fits", notes));
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("d.fits no incluye el bias"), std::string::npos) << notes[0];
    }
}

}  // namespace
}  // namespace tarvo

/*
 * Builds calibration frames and lights from a SensorModel, has AnalysisCalibration::prepare turn
 * them into a calibration, and checks its note, its darks by exposure and the pixels calibrate
 * returns. The fixture saves frames as FITS in a temporary folder, because roles and lights are
 * handed over as paths. Tests write the lights first, then fill in the groups' darks and the
 * StackCalibration, and only then call prepare. Masters checked through pixels are made with
 * Noise::none, so results can be compared with values computed from the model. The last test
 * passes lights through measureLights and its measurements on to preferredRegistrationReference.
 */
#include "calibration/analysis_calibration.h"
#include "calibration/group_measurement.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

using test::Noise;
using test::SensorModel;

class AnalysisCalibrationTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    SensorModel sensor;

    // Gives each light the same uniform sky of 1000 and names it by whole seconds and index, so
    // group(300) writes light-300-0.fits. Two groups in one test need exposures that differ once
    // truncated, or they would share file names. The sensor is read during the call, so a test
    // that changes its cards must do so first.
    StackGroup group(double seconds, int lights = 1) {
        std::vector<float> sky(static_cast<size_t>(sensor.width * sensor.height), 1000);
        StackGroup g{.seconds = seconds};
        for (int k = 0; k < lights; ++k) {
            const auto path =
                folder / ("light-" + std::to_string(static_cast<int>(seconds)) + "-" + std::to_string(k) + ".fits");
            test::writeFloatFITS(path, test::lightFrame(sensor, seconds, sky));
            g.lights.push_back(StackLight::read(path));
        }
        return g;
    }

    std::filesystem::path write(const std::string& name, const FITS& image) {
        test::writeFloatFITS(folder / name, image);
        return folder / name;
    }
};

TEST_F(AnalysisCalibrationTest, MediansOfAtMostFiveFramesCalibrateTheLights) {
    std::vector<FITS> biases;
    // Twelve frames are more than the five that get used, so the limit shows in the results: both
    // the progress message and the note say 5 tomas.
    for (uint64_t k = 0; k < 12; ++k) biases.push_back(test::biasFrame(sensor, k, Noise::none));
    StackCalibration settings;
    settings.biasFrames = test::writeFrames(folder.path(), "bias", biases);
    settings.flat =
        write("flat.fits", test::withCards(test::flatFrame(sensor, 0, Noise::none), {{"IMAGETYP", "'Master Flat'"}}));
    settings.flatCorrection = FlatCorrection::bias;
    std::vector<StackGroup> groups = {group(300), group(120)};
    // Only the 300 s group gets a dark. That is why darks holds one entry below, and why the 120 s
    // light can show calibration without a dark.
    groups[0].dark = write("dark300.fits", test::darkFrame(sensor, 300, 0, Noise::none));

    // One message is expected because the bias is the only role given as separate frames; the flat
    // and the dark each come as a single file.
    std::vector<std::string> messages;
    const auto calibration =
        AnalysisCalibration::prepare(settings, groups, [&](const std::string& m) { messages.push_back(m); });
    ASSERT_TRUE(calibration);
    EXPECT_EQ(messages, std::vector<std::string>{"Calibración rápida · bias a partir de 5 tomas…"});
    EXPECT_EQ(calibration->note, "Análisis sobre lights calibrados · Bias (5 tomas), Flat máster, Dark 300 s máster.");
    ASSERT_EQ(calibration->darks.size(), 1u);

    // The light keeps its mosaic and its geometry; the sky comes back flat-fielded.
    const FITS light = FITS::read(groups[0].lights[0].url);
    const FITS calibrated = calibration->calibrate(light, 300);
    // Dividing by the flat and multiplying by its level leaves the sky times the ratio of the
    // prepared level to the model's. If the two are equal the expected pixel is 1000; otherwise
    // the ratio absorbs the difference.
    const float level = calibration->prepared.flatLevels[0];
    for (int64_t i = 0; i < calibrated.sampleCount(); i += 13)
        EXPECT_NEAR(calibrated.pixels[static_cast<size_t>(i)], 1000 * level / sensor.flatLevel, 0.02);
    // The 120 s group has no dark: the whole bias is taken, the thermal signal stays.
    const FITS warm = calibration->calibrate(FITS::read(groups[1].lights[0].url), 120);
    EXPECT_GT(warm.pixels[0], calibrated.pixels[0]);

    // A light of another size is refused, not read past the masters' ends.
    SensorModel small = sensor;
    small.width = 64;
    EXPECT_THROW(calibration->calibrate(test::biasFrame(small, 1), 300), HDRError);
}

// One 120 s dark meets 300 s lights three times: alone, beside a bias, and beside a flat only. It
// is used just the second time, since the bias does not grow with exposure and has to come off
// before the rest can be scaled.
TEST_F(AnalysisCalibrationTest, ADarkOfAnotherExposureNeedsABias) {
    std::vector<StackGroup> groups = {group(300)};
    StackCalibration settings;
    groups[0].dark = write("dark120.fits", test::darkFrame(sensor, 120, 0, Noise::none));
    // Only the dark, and it cannot be used: nothing to calibrate with, and
    // the note says why rather than that there is no calibration.
    std::string unused;
    EXPECT_FALSE(AnalysisCalibration::prepare(settings, groups, {}, &unused));
    EXPECT_EQ(unused,
              "Análisis sobre lights sin calibrar: no sirve nada de la calibración asignada. Sin usar: Dark 300 s: es "
              "de otra exposición y no hay bias para escalarlo.");

    settings.bias =
        write("bias.fits", test::withCards(test::biasFrame(sensor, 0, Noise::none), {{"IMAGETYP", "'Master Bias'"}}));
    const auto calibration = AnalysisCalibration::prepare(settings, groups);
    ASSERT_TRUE(calibration);
    // The key is the exposure of the lights, 300, not that of the dark. The scale is 300 / 120 =
    // 2.5.
    EXPECT_DOUBLE_EQ(calibration->darks.at(300).scale, 2.5);
    EXPECT_EQ(calibration->note, "Análisis sobre lights calibrados · Bias máster, Dark 300 s máster.");
    const FITS calibrated = calibration->calibrate(FITS::read(groups[0].lights[0].url), 300);
    // No flat is assigned at this point, so the vignetting stays in the result and the expected
    // value follows the model pixel by pixel.
    for (int64_t i = 0; i < calibrated.sampleCount(); i += 17)
        EXPECT_NEAR(calibrated.pixels[static_cast<size_t>(i)], 1000 * sensor.vignetteAt(i), 0.05);

    // Without the bias, with a flat to keep the calibration alive, the dark is named among the unused.
    settings.bias.reset();
    settings.flat = write("flat.fits", test::flatFrame(sensor, 0, Noise::none));
    const auto flatOnly = AnalysisCalibration::prepare(settings, groups);
    ASSERT_TRUE(flatOnly);
    EXPECT_EQ(flatOnly->note,
              "Análisis sobre lights calibrados · Flat máster. Sin usar: Dark 300 s: es de otra exposición y no hay "
              "bias para escalarlo.");
}

TEST_F(AnalysisCalibrationTest, AWarmDarkIsNamedOnceAndADarkWithoutBiasIsTold) {
    // Must precede group(), which writes the light with these cards. The warm darks are then set
    // to -2, which is 8 °C from the lights and beyond the 2 °C the note mentions.
    sensor.cards = {{"CCD-TEMP", "-10"}};
    std::vector<StackGroup> groups = {group(120)};
    StackCalibration settings;
    settings.flat = write("flat.fits", test::flatFrame(sensor, 0, Noise::none));
    const auto warmDark = [&](uint64_t seed) {
        return test::withCards(test::darkFrame(sensor, 120, seed), {{"CCD-TEMP", "-2"}});
    };
    groups[0].darkFrames = test::writeFrames(folder.path(), "warm", {warmDark(1), warmDark(2)});
    const auto warm = AnalysisCalibration::prepare(settings, groups);
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->note,
              "Análisis sobre lights calibrados · Flat máster. Sin usar: Dark 120 s: la temperatura del sensor difiere "
              "en más de 2 °C.");

    // A master dark with its bias taken out, beside a bias: used as one without bias, and said so.
    FITS thermal = test::darkFrame(sensor, 120, 1, Noise::none);
    const FITS bias = test::biasFrame(sensor, 1, Noise::none);
    // Removes the bias sample by sample, leaving only the thermal signal. Both frames come from
    // the same sensor, so the indices match, and neither has noise to remain in the difference.
    for (size_t i = 0; i < thermal.pixels.size(); ++i) thermal.pixels.mutableSpan()[i] -= bias.pixels[i];
    settings.bias = write("bias.fits", test::withCards(bias, {{"IMAGETYP", "'Master Bias'"}}));
    // Leaves the master as the group's only dark. It keeps the sensor's -10 card, so the
    // temperature reason that ruled out the warm pair does not come up again.
    groups[0].darkFrames.clear();
    groups[0].dark = write("thermal.fits", test::withCards(thermal, {{"IMAGETYP", "'Master Dark'"}}));
    const auto withoutBias = AnalysisCalibration::prepare(settings, groups);
    ASSERT_TRUE(withoutBias);
    EXPECT_FALSE(withoutBias->darks.at(120).hasBias);
    EXPECT_NE(withoutBias->note.find("thermal.fits no incluye el bias"), std::string::npos) << withoutBias->note;
}

TEST_F(AnalysisCalibrationTest, UnusableRolesAreNotedNotThrown) {
    std::vector<StackGroup> groups = {group(300)};
    StackCalibration settings;
    SensorModel other = sensor;
    other.width = 64;
    settings.biasFrames =
        test::writeFrames(folder.path(), "bias", {test::biasFrame(sensor, 1), test::biasFrame(other, 2)});
    settings.flat = write("flat.fits", test::flatFrame(sensor, 0, Noise::none));
    settings.flatCorrection = FlatCorrection::darkFlat;
    // Nothing writes this file, so the role fails on reading. The note is compared only up to
    // "Dark-flat: ", which leaves the wording of the read error open.
    settings.darkFlat = folder / "missing.fits";
    const auto calibration = AnalysisCalibration::prepare(settings, groups);
    ASSERT_TRUE(calibration);
    EXPECT_TRUE(calibration->note.starts_with(
        "Análisis sobre lights calibrados · Flat máster. Sin usar: Bias: bias-1.fits tiene dimensiones o canales "
        "distintos de los lights.; Dark-flat: "))
        << calibration->note;
}

TEST_F(AnalysisCalibrationTest, NothingWithoutLights) {
    EXPECT_FALSE(AnalysisCalibration::prepare({}, {}));
    const std::vector<StackGroup> empty = {StackGroup{.seconds = 60}};
    EXPECT_FALSE(AnalysisCalibration::prepare({}, empty));
}

TEST(GroupMeasurement, MeasuresEveryLightOfEveryGroupWithTheQuickCalibration) {
    test::TemporaryFolder folder;
    const test::SimulatedSky sky({.width = 256, .height = 192, .seed = 3, .starCount = 40});
    StackGroup group{.seconds = 300};
    for (int k = 0; k < 2; ++k) {
        const auto path = folder / ("light-" + std::to_string(k) + ".fits");
        // Both frames show the same simulated stars and differ in their noise seed, 1 and 2.
        // Either may therefore win as reference, and the last check accepts both.
        test::writeFloatFITS(path, sky.frame({.noiseSeed = static_cast<uint64_t>(k + 1)}).image);
        group.lights.push_back(StackLight::read(path));
    }
    const std::vector<StackGroup> groups = {group};
    std::vector<std::string> names;
    const auto measurements =
        measureLights(groups, std::nullopt, [&](int64_t, int64_t, const std::string& name) { names.push_back(name); });
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(names, (std::vector<std::string>{"light-0.fits", "light-1.fits"}));
    EXPECT_GT(measurements[0].stars, 20);
    EXPECT_DOUBLE_EQ(measurements[1].seconds, 300);

    // A calibration whose masters do not fit becomes each light's problem.
    AnalysisCalibration misfit;
    misfit.prepared.bias = test::biasFrame(SensorModel{}, 1);
    // A calibration that does not fit is reported in the light's problem field, whereas calling
    // calibrate directly with a light of the wrong size throws.
    const auto refused = measureLights(groups, misfit);
    EXPECT_TRUE(refused[0].problem.has_value());

    const auto reference = preferredRegistrationReference(group, measurements);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->path == group.lights[0].url || reference->path == group.lights[1].url);
}

}  // namespace
}  // namespace tarvo

/*
 * These tests follow the combination of calibration frames from its arithmetic up to the finished
 * master. The first two check the merging of samples at one pixel and the sorting of many columns
 * at once, against values worked out by hand or by the standard sort. The others simulate a
 * sensor, write its frames to a temporary folder, stack them and compare both the report and the
 * master read back from disk with what the simulation says the pixels should be. The fixture keeps
 * folder and sensor together, and a test that changes the sensor's size must do so before it makes
 * frames.
 */
#include "calibration/master_combination.h"
#include "calibration/sample_merging.h"

#include "support/calibration_frames.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"
#include "support/xisf_writer.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tarvo {
namespace {

using test::Noise;
using test::SensorModel;
using test::valueOf;

TEST(CombineCalibrationSamples, MergesByCount) {
    struct Case {
        std::vector<float> values;
        float value;
        int64_t rejected;
    };
    // The rule depends on the count: nothing gives NaN, two values their mean, three to five their
    // median, and from six on outliers are rejected and the rest averaged. {8, 1, 4, 2} gives 3,
    // halfway between 2 and 4, where a mean would give 3.75. In the row with 100 the five others
    // average 10 / 5 = 2. A cut at 3σ around the plain mean of 18.3 would keep the 100, which
    // inflates the deviation to about 36, so the spread has to be a robust one.
    const std::vector<Case> cases = {
        {{}, NAN, 0},
        {{7}, 7, 0},
        {{4, 2}, 3, 0},
        {{9, 1, 5}, 5, 0},
        {{8, 1, 4, 2}, 3, 0},
        {{5, 1, 4, 2, 3}, 3, 0},
        {{6, 6, 6, 6, 6, 6}, 6, 0},                    // no spread: the median
        {{100, 0, 1, 2, 3, 4}, 2, 1},                  // 100 is clipped, the others stay
        {{10, 11, 9, 10, 12, 8, 10, 11}, 10.125f, 0},  // nothing to reject: the mean of all
    };
    for (const auto& c : cases) {
        // The merge works on a copy, so the row printed on failure is the one written in the
        // table.
        auto values = c.values;
        const auto merged = combineCalibrationSamples(values);
        // NaN is not equal to itself, so the empty row needs its own test.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(merged.value));
        else
            EXPECT_FLOAT_EQ(merged.value, c.value) << ::testing::PrintToString(c.values);
        EXPECT_EQ(merged.rejected, c.rejected) << ::testing::PrintToString(c.values);
    }
}

TEST(SortingNetwork, SortsEveryColumnOfEverySize) {
    // The fixed seed repeats the same tiles on each run, so a failing size can be reproduced.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> small(0, 5);  // many ties
    for (int64_t n = 1; n <= 40; ++n) {
        const SortingNetwork network(n);
        constexpr int64_t columns = SortingNetwork::columns;
        // The tile is stored row by row: sample k of column j sits at k * columns + j. A column is
        // therefore spread through memory with a stride of columns.
        std::vector<float> tile(static_cast<size_t>(n * columns));
        for (auto& v : tile) v = static_cast<float>(small(random));
        std::vector<std::vector<float>> expected(columns);
        for (int64_t j = 0; j < columns; ++j) {
            // The expected order is taken before sortColumns runs, because that sorts the tile in
            // place.
            for (int64_t k = 0; k < n; ++k) expected[j].push_back(tile[static_cast<size_t>(k * columns + j)]);
            std::ranges::sort(expected[j]);
        }
        network.sortColumns(tile.data());
        for (int64_t j = 0; j < columns; ++j)
            for (int64_t k = 0; k < n; ++k)
                ASSERT_EQ(tile[static_cast<size_t>(k * columns + j)], expected[j][k]) << "n " << n;
    }
}

class MasterCombinationTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    SensorModel sensor;

    // Returns the report and leaves the master in the test's folder. Stacking twice under the
    // default name reuses the same path.
    CalibrationMasterReport stack(const std::vector<std::filesystem::path>& frames, CalibrationStackOptions options,
                                  const std::string& name = "master.fits") {
        return stackCalibrationFrames(frames, options, folder / name);
    }
};

TEST_F(MasterCombinationTest, TwentyBiasFramesAverageTheirNoiseDown) {
    // The larger frame gives 16384 pixels, enough for the measured noise to be held to a margin of
    // 5 percent.
    sensor.width = 128;
    sensor.height = 128;
    std::vector<FITS> frames;
    for (uint64_t seed = 1; seed <= 20; ++seed) frames.push_back(test::biasFrame(sensor, seed));
    const auto paths = test::writeFrames(folder.path(), "bias", frames);
    const auto report = stack(paths, {.role = StackCalibrationRole::bias, .label = "Bias"}, "master_bias.fits");

    EXPECT_EQ(report.frames, 20);
    EXPECT_EQ(report.method, "media con rechazo 3σ");
    const FITS master = FITS::read(report.url);
    double sum = 0;
    double squares = 0;
    const int64_t n = master.sampleCount();
    for (int64_t i = 0; i < n; ++i) {
        // Subtracting the simulated bias of this very pixel removes the fixed pattern, so what is
        // left is the noise of the combination and any shift in level.
        const double residual = master.pixels[static_cast<size_t>(i)] - sensor.biasAt(i);
        sum += residual;
        squares += residual * residual;
    }
    const double mean = sum / static_cast<double>(n);
    // The variance is the mean square less the square of the mean, so a constant offset does not
    // count as noise. It is tested apart, by the mean.
    const double sigma = std::sqrt(squares / static_cast<double>(n) - mean * mean);
    // Averaging 20 frames should divide the noise of one by √20, about 4.5. The 5 percent on top
    // leaves room for the few good samples that clipping discards.
    EXPECT_LE(sigma, 1.05 * sensor.noise / std::sqrt(20.0));
    EXPECT_NEAR(mean, 0, 0.05);
    EXPECT_EQ(valueOf(master, "IMAGETYP"), "Master Bias");
    EXPECT_EQ(valueOf(master, "NCOMBINE"), "20");
}

TEST_F(MasterCombinationTest, AnOffsetFrameIsClippedAndCounted) {
    std::vector<FITS> frames;
    // Six is the smallest count at which outliers are rejected. With five the result would be a
    // median and nothing would be counted.
    for (uint64_t seed = 1; seed <= 6; ++seed) frames.push_back(test::darkFrame(sensor, 60, seed));
    auto bright = frames[2];
    auto pixels = bright.pixels.mutableSpan();
    // The whole frame is raised, not a few pixels, so it is an outlier at each position and also
    // stands out by its level, which the notes must report as dark-2.fits.
    for (auto& v : pixels) v += 5000;
    frames[2] = bright;
    const auto paths = test::writeFrames(folder.path(), "dark", frames);
    const auto report = stack(paths, {.role = StackCalibrationRole::dark, .label = "Dark 60 s"});

    const int64_t samples = sensor.width * sensor.height;
    // The bright frame everywhere, and a few tails of the noise.
    EXPECT_GE(report.rejectedSamples, samples);
    // One frame in six is lost, and up to a tenth of a frame more is allowed for the tails.
    EXPECT_LT(report.rejectedSamples, samples * 11 / 10);
    ASSERT_FALSE(report.notes.empty());
    // The share is taken of the samples of all six frames. With exactly one frame rejected it
    // would read 16,667.
    std::string share = fmt::format("{:.3f}", static_cast<double>(report.rejectedSamples) / (6.0 * samples) * 100);
    std::ranges::replace(share, '.', ',');  // numbers in notes are written as the window writes them
    EXPECT_EQ(report.notes.back(), fmt::format("Muestras rechazadas {} ({} %).", report.rejectedSamples, share));
    // This note is searched for anywhere in the list, while the rejection note above must come
    // last.
    EXPECT_TRUE(std::ranges::any_of(report.notes, [](const std::string& note) {
        return note.starts_with("Revisar dark-2.fits: nivel ") && note.ends_with(" alejado del resto.");
    }));
    const FITS master = FITS::read(report.url);
    // A step of 97 samples the frame without checking each pixel. The expected value is the bias
    // plus 60 s of thermal signal, with nothing left of the 5000 added to one frame.
    for (int64_t i = 0; i < samples; i += 97)
        EXPECT_NEAR(master.pixels[static_cast<size_t>(i)], sensor.biasAt(i) + 60 * sensor.thermalRateAt(i), 15);
}

TEST_F(MasterCombinationTest, FlatsAreScaledToTheirTypicalLevelAfterTheOffset) {
    // Bias and flats are made without noise, so the tight tolerance below measures the scaling
    // alone.
    const FITS bias = test::biasFrame(sensor, 99, Noise::none);
    std::vector<FITS> frames;
    // The typical level is the middle one, 1.0. A mean of the three would be about 1.03 and miss
    // the expected master by 3 percent, far beyond the 1e-5 allowed.
    const double brightness[] = {0.8, 1.0, 1.3};
    for (uint64_t k = 0; k < 3; ++k) frames.push_back(test::flatFrame(sensor, k, Noise::none, brightness[k]));
    const auto paths = test::writeFrames(folder.path(), "flat", frames);
    const auto report = stack(paths, {.role = StackCalibrationRole::flat, .label = "Flat", .subtracting = bias});

    EXPECT_EQ(report.method, "mediana");
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_TRUE(report.notes[0].starts_with("Nivel mediano por toma ")) << report.notes[0];
    EXPECT_NE(report.notes[0].find(". Cada flat se escala al nivel típico "), std::string::npos);
    // Every flat scaled to the middle one's level: the master is that flat without its bias.
    const FITS master = FITS::read(report.url);
    for (int64_t i = 0; i < master.sampleCount(); i += 31) {
        const double expected = sensor.flatLevel * sensor.vignetteAt(i);
        EXPECT_NEAR(master.pixels[static_cast<size_t>(i)], expected, 1e-5 * expected);
    }
    std::vector<std::string> history;
    // Cards are padded with blanks to their fixed length, so the padding is cut before comparing.
    // The search finds a character in each card kept, since those start with HISTORY.
    for (const auto& card : master.cards)
        if (card.starts_with("HISTORY "))
            history.push_back(std::string(card.substr(0, card.find_last_not_of(' ') + 1)));
    EXPECT_EQ(history, (std::vector<std::string>{"HISTORY Tarvo calibration master: 3 frames, mediana.",
                                                 "HISTORY Each frame: bias subtracted, scaled to the median level."}));
    EXPECT_EQ(valueOf(master, "IMAGETYP"), "Master Flat");
}

TEST_F(MasterCombinationTest, FlatsWithoutDataOrNearSaturationAreLeftOut) {
    std::vector<FITS> frames = {test::flatFrame(sensor, 1), test::flatFrame(sensor, 2), test::flatFrame(sensor, 3),
                                test::flatFrame(sensor, 4, Noise::gaussian, 3.4)};
    auto empty = frames[1];
    // With no finite sample the flat has no level to be scaled by, so it has to be left out rather
    // than combined.
    for (auto& v : empty.pixels.mutableSpan()) v = NAN;
    frames[1] = empty;
    // The saturation level is put in the first flat's header, while the flat it must exclude is
    // the fourth, made at brightness 3.4.
    frames[0] = test::withCards(frames[0], {{"SATURATE", "65535"}});
    const auto paths = test::writeFrames(folder.path(), "flat", frames);

    const auto report = stack(paths, {.role = StackCalibrationRole::flat, .label = "Flat"});
    EXPECT_EQ(report.frames, 2);
    // Names count from 0, so flat-1.fits is the second frame, the one filled with NaN, and
    // flat-3.fits the fourth.
    EXPECT_EQ(report.excluded, (std::vector<std::string>{"flat-1.fits · sin datos válidos suficientes.",
                                                         "flat-3.fits · flat próximo a la saturación."}));
    EXPECT_EQ(report.notes.back(),
              "Flats combinados sin restar bias ni dark-flat. El nivel de offset influye en la normalización.");

    // A typed level wins over the header: nothing is near 100,000.
    const auto typed = stack(paths, {.role = StackCalibrationRole::flat, .label = "Flat", .saturationLevel = 100000});
    // The bright flat is back in. The one without data stays out whatever the saturation level,
    // which leaves three of four.
    EXPECT_EQ(typed.frames, 3);

    // With only two flats left, one of them dark after its offset, nothing is built.
    const FITS offset = test::flatFrame(sensor, 1, Noise::none, 1.2);
    try {
        // The offset is simulated at brightness 1.2 and exceeds the flat. Dropping flat-0.fits
        // already leaves one frame of the two, too few to combine, and the message gives the
        // reason for that frame.
        stack({paths[0], paths[2]}, {.role = StackCalibrationRole::flat, .label = "Flat", .subtracting = offset});
        FAIL() << "two flats, one not positive, were combined";
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(),
                  "Quedan menos de dos tomas flat válidas para apilar. flat-0.fits · nivel central no positivo tras "
                  "restar el offset.");
    }
}

TEST_F(MasterCombinationTest, TwoFramesAverageWhatIsFinite) {
    auto a = test::biasFrame(sensor, 1);
    auto b = test::biasFrame(sensor, 2);
    // These spans keep the pixels as they were written to disk and serve as expected values
    // further down.
    auto pa = a.pixels.mutableSpan();
    auto pb = b.pixels.mutableSpan();
    pa[5] = NAN;
    pa[6] = NAN;
    pb[6] = NAN;
    const auto paths = test::writeFrames(folder.path(), "bias", {a, b});
    const auto report = stack(paths, {.role = StackCalibrationRole::bias, .label = "Bias"});
    EXPECT_EQ(report.method, "media");
    const FITS master = FITS::read(report.url);
    // Pixel 5 has one finite sample, which must come through unchanged, not halved. Pixel 6 has
    // none and stays NaN.
    EXPECT_EQ(master.pixels[5], pb[5]);
    EXPECT_TRUE(std::isnan(master.pixels[6]));
    // The comparison is exact, so the sum and the halving have to be done in single precision as
    // here.
    EXPECT_EQ(master.pixels[7], (pa[7] + pb[7]) * 0.5f);
}

TEST_F(MasterCombinationTest, RefusesAnOffsetOfAnotherSizeAndFramesThatChangedSize) {
    const auto paths =
        test::writeFrames(folder.path(), "flat", {test::flatFrame(sensor, 1), test::flatFrame(sensor, 2)});
    SensorModel other = sensor;
    other.width = 64;
    try {
        stack(paths, {.role = StackCalibrationRole::flat, .label = "Flat", .subtracting = test::biasFrame(other, 1)});
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El máster que se resta a las tomas flat tiene otro tamaño que flat-0.fits.");
    }
    // The refusal comes before any output: a failed combination must not leave a file that could
    // be taken for a master.
    EXPECT_FALSE(std::filesystem::exists(folder / "master.fits"));
}

// An offset that cannot serve the frames is named by the user's file.
TEST_F(MasterCombinationTest, AnOffsetAtAnotherTemperatureIsNamedByItsFile) {
    const auto cold = [&](uint64_t k) { return test::withCards(test::flatFrame(sensor, k), {{"CCD-TEMP", "-10"}}); };
    const auto paths = test::writeFrames(folder.path(), "flat", {cold(1), cold(2)});
    const FITS warm = test::withCards(test::darkFrame(sensor, 2, 1), {{"CCD-TEMP", "15"}});
    // With an empty name the message falls back on "El dark-flat", which offsetIsDarkFlat selects.
    // The dark at 15 degrees is 25 away from the flats at -10, well over the limit of 2.
    for (const std::string& name : {std::string("master_darkflat.fits"), std::string()}) {
        const auto message = test::failureMessage([&] {
            stack(paths, {.role = StackCalibrationRole::flat,
                          .label = "Flat",
                          .subtracting = warm,
                          .subtractingName = name,
                          .offsetIsDarkFlat = true});
        });
        EXPECT_EQ(message,
                  (name.empty() ? "El dark-flat" : name) + ": la temperatura del sensor difiere en más de 2 °C.");
    }
}

TEST_F(MasterCombinationTest, ConvertedCopiesLeaveNoScratchFolder) {
    // A separate folder for TMPDIR, so that anything found in it comes from the combination and
    // not from the test's own frames.
    const test::TemporaryFolder scratch;
    const char* previous = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer getenv returned. From here on
    // previous just tells whether the variable was set.
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);

    test::XISFLayout layout{.width = sensor.width,
                            .height = sensor.height,
                            .sampleFormat = "Float32",
                            .children = "<FITSKeyword name=\"IMAGETYP\" value=\"'Bias'\" comment=\"\"/>"};
    const FITS bias = test::biasFrame(sensor, 3);
    std::vector<double> samples(bias.pixels.begin(), bias.pixels.end());
    // One XISF frame among the FITS makes the combination convert it, which is what puts a copy in
    // the scratch folder.
    test::writeFile(folder / "bias.xisf", test::xisfFile(layout, samples));
    auto paths = test::writeFrames(folder.path(), "bias", {test::biasFrame(sensor, 1)});
    paths.push_back(folder / "bias.xisf");
    std::vector<double> fractions;
    const auto report =
        stackCalibrationFrames(paths, {.role = StackCalibrationRole::bias, .label = "Bias"}, folder / "master.fits",
                               [&](const std::string&, double f) { fractions.push_back(f); });
    EXPECT_EQ(report.frames, 2);
    // Progress has to start at exactly 0 and end at exactly 1, so a progress bar neither jumps at
    // the start nor stops short.
    EXPECT_EQ(fractions.front(), 0);
    EXPECT_EQ(fractions.back(), 1);
    EXPECT_TRUE(test::folderEntries(scratch.path()).empty());

    // And when the combination fails after the copy was made.
    auto other = sensor;
    // An offset 40 pixels wide does not fit the frames, so the call throws, and the copy must be
    // removed on that path too.
    other.width = 40;
    EXPECT_THROW(
        stackCalibrationFrames(
            paths, {.role = StackCalibrationRole::bias, .label = "Bias", .subtracting = test::biasFrame(other, 1)},
            folder / "master2.fits"),
        HDRError);
    EXPECT_TRUE(test::folderEntries(scratch.path()).empty());
    // An unset variable is unset again rather than left empty, so later tests in the same process
    // see the environment they would have had.
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST_F(MasterCombinationTest, DarkNotesTellTheTemperatureSpread) {
    std::vector<FITS> frames;
    const char* temperatures[] = {"-10.0", "-10.4", "-11.6", "-10.2"};
    for (uint64_t k = 0; k < 4; ++k)
        frames.push_back(test::withCards(test::darkFrame(sensor, 120, k), {{"CCD-TEMP", temperatures[k]}}));
    const auto paths = test::writeFrames(folder.path(), "dark", frames);
    const auto report = stack(paths, {.role = StackCalibrationRole::dark, .label = "Dark 120 s"});
    EXPECT_EQ(report.method, "mediana");
    // The note gives the extremes, coldest first, wherever they stand in the set, with a decimal
    // comma and one decimal.
    EXPECT_EQ(report.notes.back(), "Temperatura del sensor entre -11,6 y -10,0 °C.");
    const FITS master = FITS::read(report.url);
    EXPECT_EQ(valueOf(master, "EXPTIME"), "120.0");
    // The header takes the mean of the four temperatures, -42.2 / 4 = -10.55, although the pixels
    // are combined by median. A median of the temperatures would be -10.3.
    EXPECT_EQ(valueOf(master, "CCD-TEMP"), "-10.55");
}

}  // namespace
}  // namespace tarvo

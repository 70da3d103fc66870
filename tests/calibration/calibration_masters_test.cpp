/*
 * Feeds small synthetic FITS series from a temporary folder to prepareCalibrationMasters and
 * checks the masters it saves, the order of its reports and the paths it puts back into the config
 * and groups. The fixture supplies the folder, a sensor model and a frame writer, so a test states
 * just what differs. Refusals are compared by their exact Spanish text. The last two tests need no
 * fixture and cover the disk space check and number formatting.
 */
#include "calibration/calibration_masters.h"
#include "image/stack_capacity.h"

#include "support/calibration_frames.h"
#include "support/files.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::Noise;

class CalibrationMastersTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    test::SensorModel sensor;
    // The fixture does not create this folder, so its existence tells whether the code under test
    // wrote anything.
    std::filesystem::path out() const { return folder / "Calibración"; }

    // Passes 1, 2, 3 and so on to make, while the files count from zero: the bias frame made with
    // 1 is bias-0.fits. Series of one test share the folder, so each needs its own stem.
    std::vector<std::filesystem::path> frames(const std::string& stem, const std::function<FITS(uint64_t)>& make,
                                              int count = 3) {
        std::vector<FITS> images;
        for (int k = 0; k < count; ++k) images.push_back(make(static_cast<uint64_t>(k + 1)));
        return test::writeFrames(folder.path(), stem, images);
    }
};

TEST_F(CalibrationMastersTest, BuildsTheBiasBeforeTheFlatItCorrects) {
    StackCalibration settings;
    settings.biasFrames = frames("bias", [&](uint64_t k) { return test::biasFrame(sensor, k); });
    settings.flatFrames = frames("flat", [&](uint64_t k) { return test::flatFrame(sensor, k); });
    settings.flatCorrection = FlatCorrection::bias;
    std::vector<std::string> messages;
    const auto result =
        prepareCalibrationMasters(settings, {}, out(), [&](const std::string& m) { messages.push_back(m); });

    ASSERT_EQ(result.reports.size(), 2u);
    EXPECT_EQ(result.reports[0].label, "Bias");
    EXPECT_EQ(result.reports[1].label, "Flat");
    EXPECT_EQ(*result.config.bias, out() / "master_bias.fits");
    EXPECT_EQ(*result.config.flat, out() / "master_flat.fits");
    // The settings asked for bias, but calibrated comes back: the saved flat already has the bias
    // subtracted, and it must not be taken off a second time.
    EXPECT_EQ(result.config.flatCorrection, FlatCorrection::calibrated);
    EXPECT_EQ(messages.front(), "Calibración · Bias · leyendo 3 tomas…");
    EXPECT_EQ(messages.back(), "Calibración · Flat · máster guardado");
    EXPECT_EQ(result.reports[1].notes.size(), 1u);  // the flat had its bias taken
}

TEST_F(CalibrationMastersTest, ABiasOfAnotherSizeThanTheFlatsIsNamedByTheUsersFiles) {
    StackCalibration settings;
    test::SensorModel narrow = sensor;
    narrow.width -= 2;
    settings.biasFrames = frames("bias", [&](uint64_t k) { return test::biasFrame(sensor, k); });
    settings.flatFrames = frames("flat", [&](uint64_t k) { return test::flatFrame(narrow, k); });
    settings.flatCorrection = FlatCorrection::bias;
    // Captures settings by reference, so the second call sees the bias set in between. If nothing
    // is thrown, the returned word matches neither expected text.
    const auto refusal = [&] {
        try {
            prepareCalibrationMasters(settings, {}, out());
        } catch (const HDRError& error) {
            return error.message();
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal(),
              "El máster de bias-0.fits y 2 tomas más, que se resta a las tomas flat, tiene otro tamaño que "
              "flat-0.fits.");
    // A bias the user gave is named by its file.
    settings.bias = *prepareCalibrationMasters({.biasFrames = settings.biasFrames}, {}, folder / "own").config.bias;
    // The bias frames are still in settings, so the new wording also shows that a given master
    // wins over them. It came from the wider sensor, so the sizes still clash.
    EXPECT_EQ(refusal(), "master_bias.fits, que se resta a las tomas flat, tiene otro tamaño que flat-0.fits.");
}

// A given bias makes its frames needless, the dark-flat frames have no flats to correct, and the
// group has no darks. No given.fits is written either, so its path has to pass through without the
// file being there.
TEST_F(CalibrationMastersTest, NothingToBuildTouchesNothing) {
    StackCalibration settings;
    settings.bias = folder / "given.fits";
    settings.biasFrames = frames("bias", [&](uint64_t k) { return test::biasFrame(sensor, k); });
    settings.darkFlatFrames = frames("df", [&](uint64_t k) { return test::darkFrame(sensor, 2, k); });
    const auto result = prepareCalibrationMasters(settings, {StackGroup{.seconds = 60}}, out());
    EXPECT_TRUE(result.reports.empty());
    EXPECT_EQ(result.config.bias, settings.bias);
    EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(CalibrationMastersTest, RefusesAFlatCorrectionWithNothingToSubtract) {
    StackCalibration settings;
    settings.flatFrames = frames("flat", [&](uint64_t k) { return test::flatFrame(sensor, k); });
    settings.flatCorrection = FlatCorrection::bias;
    try {
        prepareCalibrationMasters(settings, {}, out());
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Para restar el bias a las tomas de flat, asigna un máster bias o sus tomas.");
    }
    settings.flatCorrection = FlatCorrection::darkFlat;
    try {
        prepareCalibrationMasters(settings, {}, out());
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Para restar un dark-flat a las tomas de flat, asigna su máster o sus tomas.");
    }
}

TEST_F(CalibrationMastersTest, GroupsShareIdenticalDarksAndNeverAnotherGroupsMaster) {
    const auto darks = frames("dark", [&](uint64_t k) { return test::darkFrame(sensor, 300, k); });
    const auto others = frames("other", [&](uint64_t k) { return test::darkFrame(sensor, 300, k + 10); });
    // Takes the exposure out of both the keywords and the cards, which leaves the group's 120 s as
    // the source for the master's name.
    auto noExposure = frames("plain", [&](uint64_t k) {
        FITS dark = test::darkFrame(sensor, 120, k);
        dark.keywords.erase("EXPTIME");
        std::erase_if(dark.cards, [](const std::string& c) { return c.starts_with("EXPTIME"); });
        return dark;
    });
    std::vector<StackGroup> groups = {
        {.seconds = 300, .filter = "O III", .darkHasBias = false, .darkFrames = darks},
        {.seconds = 300, .filter = "Ha", .darkFrames = darks},
        {.seconds = 300, .filter = "O_III", .darkFrames = others},
        {.seconds = 120, .darkFrames = noExposure},
    };
    const auto result = prepareCalibrationMasters({}, groups, out());
    // Four groups give three masters, because the first two list the same files and share one
    // despite their different filters.
    ASSERT_EQ(result.reports.size(), 3u);
    EXPECT_EQ(*result.groups[0].dark, out() / "master_dark_300s.fits");
    EXPECT_EQ(result.groups[1].dark, result.groups[0].dark);
    // The group said false, but its master is built from raw darks that still contain the bias, so
    // the flag has to change.
    EXPECT_TRUE(result.groups[0].darkHasBias);
    // Same exposure but other frames: the suffix keeps this master from replacing the first.
    EXPECT_EQ(*result.groups[2].dark, out() / "master_dark_300s_2.fits");
    EXPECT_EQ(*result.groups[3].dark, out() / "master_dark_120s.fits");
    EXPECT_EQ(result.reports[0].label, "Dark 300 s");
    // The two 300 s masters are different files with their own frames.
    const FITS first = FITS::read(*result.groups[0].dark);
    const FITS second = FITS::read(*result.groups[2].dark);
    EXPECT_NE(first.pixels[0], second.pixels[0]);
}

TEST(StackCapacity, RefusesMoreThanTheVolumeHolds) {
    test::TemporaryFolder folder;
    EXPECT_NO_THROW(checkStackCapacity(folder.path(), 1));
    try {
        // 2^62 bytes is about 4.6 million terabytes, more than a volume holds, yet it still fits
        // in int64_t.
        checkStackCapacity(folder.path(), int64_t{1} << 62);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_TRUE(error.message().starts_with("Se necesitan ")) << error.message();
        EXPECT_TRUE(error.message().ends_with(" libres en la carpeta de destino para los temporales y másteres."));
    }
    EXPECT_EQ(byteCountText(512, ByteCountStyle::file), "512 bytes");
    // 3145728 bytes are exactly 3 MB in steps of 1024; steps of 1000 would give about 3.1.
    EXPECT_TRUE(byteCountText(3 * 1024 * 1024, ByteCountStyle::memory).starts_with("3 MB"));
}

TEST(ExposureFileText, DropsTrailingZeros) {
    EXPECT_EQ(exposureFileText(300), "300");
    EXPECT_EQ(exposureFileText(0.5), "0.5");
    // A shortest-form conversion would write 1e+05 here; whole seconds have to stay as digits.
    EXPECT_EQ(exposureFileText(100000), "100000");
    EXPECT_EQ(exposureFileText(3.2e-05), "3.2e-05");
}

}  // namespace
}  // namespace tarvo

/*
 * The tests build small FITS frames whose headers carry chosen keywords, run the header readers
 * and calibration checks on them, and compare what comes back, down to the Spanish wording the
 * user sees. Checks that refuse by throwing go through refusal, which turns the outcome into a
 * string, so an empty string stands for acceptance. The first tests work on frames in memory,
 * while those for stack lights, calibration sets and the frame gate write files to a temporary
 * folder first, because file names are part of the expected messages. A change of wording or
 * tolerance in the checks therefore shows up here.
 */
#include "calibration/frame_checks.h"
#include "calibration/calibration_frames.h"
#include "calibration/stack_input.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Cards = std::vector<std::pair<std::string, std::string>>;

// The frame gets no pixel values, since these tests are about cards and size. The width can be
// changed so that a case can differ in size alone.
FITS header(const Cards& cards, int64_t width = 64) { return test::planarImage(width, 48, 1, {}, cards); }

// HDRError is the one type caught, so any other exception leaves this helper and fails the test
// instead of passing for a refusal.
std::string refusal(const std::function<void()>& check) {
    try {
        check();
    } catch (const HDRError& error) {
        return error.message();
    }
    // Reached when nothing was thrown. An HDRError with an empty message would look the same, so
    // refusals are compared with their full text or at least with "not empty".
    return "";
}

TEST(FrameHeaders, DeclaredTypesAndMasters) {
    struct Case {
        std::string text;
        std::optional<FrameType> type;
    };
    // Words are expected to match whole and in either order: "Flat Dark" and "Dark-Flat" are both
    // dark flats, but "Darkflats" run together has no type. "Master" alone gives none either,
    // although "Master Dark" is a dark.
    for (const auto& c : std::vector<Case>{{"Light Frame", FrameType::light},
                                           {"LIGHTS", FrameType::light},
                                           {"Master Dark", FrameType::dark},
                                           {"Dark-Flat", FrameType::darkFlat},
                                           {"Flat Dark", FrameType::darkFlat},
                                           {"Dark–Flat", FrameType::darkFlat},    // an en dash
                                           {"Dark\u00A0Frame", FrameType::dark},  // a no-break space
                                           {"Offset", FrameType::bias},
                                           {"Bias Frame", FrameType::bias},
                                           {"Darkflats", std::nullopt},
                                           {"Master", std::nullopt},
                                           {"Science", std::nullopt}})
        EXPECT_EQ(frameTypeDeclared(c.text), c.type) << c.text;

    struct Master {
        // Must hold at least one card, because the failure label below reads the first one.
        Cards cards;
        bool master;
    };
    // A count makes a master from 2 upwards and has to be written as an integer: "+2" qualifies,
    // "1" and "12.0" do not. In the type text "master" must stand as a word of its own, in any
    // case, set off by a space, underscore, hyphen or middle dot, so "MasterDark" and "Masters"
    // fail.
    for (const auto& c : std::vector<Master>{{{{"NCOMBINE", "12"}}, true},
                                             {{{"NCOMBINE", "+2"}}, true},
                                             {{{"NCOMBINE", "1"}}, false},
                                             {{{"NCOMBINE", "12.0"}}, false},
                                             {{{"IMAGETYP", "'FLAT'"}, {"STACKCNT", "3"}}, true},
                                             {{{"STACKCNT", "1"}}, false},
                                             {{{"HDRGRID", "''"}}, true},
                                             {{{"IMAGETYP", "'Master Dark'"}}, true},
                                             {{{"IMAGETYP", "'master_flat'"}}, true},
                                             {{{"FRAME", "'MASTER-3bias'"}}, true},
                                             {{{"IMAGETYP", "'MasterDark'"}}, false},
                                             {{{"IMAGETYP", "'Mástér Dark'"}}, false},
                                             {{{"IMAGETYP", "'Master·Dark'"}}, true},
                                             {{{"IMAGETYP", "'Masters'"}}, false}})
        EXPECT_EQ(FrameHeader::isDeclaredMaster(header(c.cards)), c.master) << c.cards.front().second;
    EXPECT_FALSE(FrameHeader::isDeclaredMaster(FITS{}));
}

TEST(FrameHeaders, NightsAndExposures) {
    // Adds the single quotes a FITS string value needs, so the cases below can give the bare date.
    const auto night = [](const std::string& date) {
        return StackAcquisitionSession::nightOf(header({{"DATE-OBS", "'" + date + "'"}}));
    };
    EXPECT_EQ(night("2024-03-05T22:10:00"), "2024-03-05");
    // A night runs from noon to noon and is named by the evening it began. 03:00 on the 6th still
    // belongs to the 5th, whereas 12:00 on the 6th opens the next night.
    EXPECT_EQ(night("2024-03-06T03:00:00"), "2024-03-05");
    EXPECT_EQ(night("2024-03-06T12:00:00"), "2024-03-06");
    // A date without a time falls in the previous night, as midnight would.
    EXPECT_EQ(night("2024-03-06"), "2024-03-05");
    EXPECT_EQ(night("2024-03-05T22:10:00Z"), "2024-03-05");
    // An unreadable DATE-OBS gives no night, even with a good DATE-LOC beside it: the second
    // keyword is not used to replace the first.
    EXPECT_EQ(
        StackAcquisitionSession::nightOf(header({{"DATE-OBS", "'tonight'"}, {"DATE-LOC", "'2024-03-05T22:00:00'"}})),
        "");
    EXPECT_EQ(StackAcquisitionSession::nightLabel(""), "Sin fecha");
    EXPECT_EQ(StackAcquisitionSession::nightLabel("2024-03-05"), "Noche del 05/03/2024");
    // A zero EXPTIME does not count as an exposure, so EXPOSURE is read instead.
    EXPECT_EQ(FrameHeader::groupingExposure(header({{"EXPTIME", "0"}, {"EXPOSURE", "30"}})), 30);
    // The exposure is compared exactly, so the 0.0000004 s of excess must be rounded away.
    // Otherwise lights of one exposure would split into separate groups.
    EXPECT_EQ(FrameHeader::groupingExposure(header({{"EXPTIME", "30.0000004"}})), 30);
    // The filter is trimmed and lower-cased on its way into the key, so ' Ha ' and 'ha' land in
    // one session.
    EXPECT_EQ(StackAcquisitionSession::key("2024-03-05", FrameHeader::declaredFilter(header({{"FILTER", "' Ha '"}}))),
              "2024-03-05|ha");
}

TEST(CheckSensor, ComparesSizeKeywordsAndPattern) {
    // The reference comes first and the frame under test second, while the messages quote the
    // frame's value first: 120 against a reference of 100 reads "120 frente a 100".
    const auto check = [](const Cards& reference, const Cards& frame, SensorCheck options = {}) {
        return refusal([&] { checkSensor(header(reference), header(frame), "f.fits", options); });
    };
    EXPECT_EQ(check({{"GAIN", "100"}}, {{"GAIN", "100.000001"}}), "");
    EXPECT_EQ(check({{"GAIN", "100"}}, {{"GAIN", "120"}}), "f.fits: GAIN no coincide (120 frente a 100).");
    // Together with the first case this brackets the tolerance for a value of 100: a difference of
    // 0.000001 passes and one of 0.00002 does not.
    EXPECT_NE(check({{"GAIN", "100"}}, {{"GAIN", "100.00002"}}), "");
    EXPECT_EQ(check({{"READMODE", "'High Gain'"}}, {{"READMODE", "'HIGH GAIN'"}}), "");
    // Both sides parse as numbers, so they are compared by value and not as the texts "2" and
    // "2.0".
    EXPECT_EQ(check({{"XBINNING", "2"}}, {{"XBINNING", "2.0"}}), "");
    EXPECT_NE(check({{"GAIN", "100"}}, {{"GAIN", "'high'"}}), "");
    // A keyword missing on one side is no mismatch for INSTRUME. The subframe offsets below differ
    // in this, since a missing one counts as 0.
    EXPECT_EQ(check({{"INSTRUME", "'A'"}}, {}), "");
    // A subframe offset on one side only is a subframe of another place; 0 is none.
    EXPECT_EQ(check({{"XORGSUBF", "100"}}, {}), "f.fits: XORGSUBF no coincide (0 frente a 100).");
    EXPECT_EQ(check({}, {{"YORGSUBF", "8"}}), "f.fits: YORGSUBF no coincide (8 frente a 0).");
    EXPECT_EQ(check({{"XORGSUBF", "0"}}, {}), "");
    // Filters are ignored unless compareFilter asks for them, since darks and biases may serve
    // lights of any filter.
    EXPECT_EQ(check({{"FILTER", "'Ha'"}}, {{"FILTER", "'OIII'"}}), "");
    EXPECT_NE(check({{"FILTER", "'Ha'"}}, {{"FILTER", "'OIII'"}}, {.compareFilter = true}), "");
    EXPECT_EQ(check({{"BAYERPAT", "'RGGB'"}}, {}), "");  // a frame without a pattern may serve Bayer lights
    EXPECT_EQ(check({{"BAYERPAT", "'RGGB'"}}, {}, {.requireBayerMatch = true}),
              "f.fits tiene un patrón Bayer distinto de los lights.");
    // One pixel more in width, 65 against 64, is enough to be refused.
    EXPECT_EQ(refusal([] { checkSensor(header({}), header({}, 65), "f.fits", {}); }),
              "f.fits tiene dimensiones o canales distintos de los lights.");
}

TEST(CheckDark, ExposureThenTemperature) {
    // The dark is the first argument and the light the second. Swapping them would change the
    // seconds quoted in the exposure message.
    const auto check = [](const Cards& dark, const Cards& light, bool scalable = false) {
        return refusal([&] { checkDark(header(dark), header(light), "d.fits", {.scalable = scalable}); });
    };
    EXPECT_EQ(check({{"EXPTIME", "300"}}, {{"EXPTIME", "300.2"}}), "");
    EXPECT_TRUE(
        check({{"EXPTIME", "300"}}, {{"EXPTIME", "301"}}).starts_with("d.fits es de 300 s y debería ser de 301 s"));
    // The same pair that was just refused passes once the dark may be scaled to the light's
    // exposure.
    EXPECT_EQ(check({{"EXPTIME", "300"}}, {{"EXPTIME", "301"}}, true), "");
    // The second exposure is almost twice the first, yet they differ by just 0.00009 s. The
    // tolerance therefore cannot be purely relative.
    EXPECT_EQ(check({{"EXPTIME", "0.0001"}}, {{"EXPTIME", "0.00019"}}), "");
    // The limit is inclusive: exactly 2 degrees passes, 2.5 does not.
    EXPECT_EQ(check({{"CCD-TEMP", "-10"}}, {{"CCD-TEMP", "-12"}}), "");
    EXPECT_EQ(check({{"CCD-TEMP", "-10"}}, {{"CCD-TEMP", "-12.5"}}),
              "d.fits: la temperatura del sensor difiere en más de 2 °C.");
    // Without CCD-TEMP the temperature the sensor was set to is compared.
    EXPECT_EQ(check({{"SET-TEMP", "-20"}}, {{"CCD-TEMP", "-10"}}),
              "d.fits: la temperatura del sensor difiere en más de 2 °C.");
    // The dark's measured -10.4 wins over its own set point of -20 and lies 0.4 degrees from the
    // light. Taking the set point would give 10 degrees and a refusal.
    EXPECT_EQ(check({{"CCD-TEMP", "-10.4"}, {"SET-TEMP", "-20"}}, {{"SET-TEMP", "-10"}}), "");
    EXPECT_DOUBLE_EQ(darkExposureScale(header({{"EXPTIME", "300"}}), header({{"EXPTIME", "301"}})), 301.0 / 300);
    // With no exposure in the dark there is no ratio to form, and the factor 1 leaves the dark as
    // it is.
    EXPECT_DOUBLE_EQ(darkExposureScale(header({}), header({{"EXPTIME", "301"}})), 1);
}

TEST(CheckStackLightHeaders, AgainstTheFirstLightOfTheLongestGroup) {
    test::TemporaryFolder folder;
    const auto light = [&](const std::string& name, const Cards& cards) {
        test::writeFloatFITS(folder / name, test::planarImage(64, 48, 1, std::vector<float>(64 * 48, 1), cards));
        return StackLight::read(folder / name);
    };
    // The 60 s group is listed first on purpose: the reference must come from the 300 s group, so
    // a.fits is the one named and its 120 is held against 100.
    std::vector<StackGroup> groups = {
        {.seconds = 60, .lights = {light("a.fits", {{"EXPTIME", "60"}, {"GAIN", "120"}})}},
        {.seconds = 300, .lights = {light("b.fits", {{"EXPTIME", "300"}, {"GAIN", "100"}})}},
    };
    EXPECT_EQ(refusal([&] { checkStackLightHeaders(groups); }), "a.fits: GAIN no coincide (120 frente a 100).");
    EXPECT_EQ(refusal([&] { checkStackLightHeaders({}); }), "");
}

TEST(CheckStackLightHeaders, NamesTheLightOfTheOddSizeWhereverItSorts) {
    test::TemporaryFolder folder;
    const auto light = [&](const std::string& name, int64_t width) {
        test::writeFloatFITS(folder / name,
                             test::planarImage(width, 48, 1, std::vector<float>(width * 48, 1), {{"EXPTIME", "10"}}));
        return StackLight::read(folder / name);
    };
    // With the odd light at index 0, comparing against the first light would blame light_1. The
    // expected name is the 80-pixel frame among three of 64, so the size most lights share has to
    // decide.
    for (const size_t odd : {0u, 2u}) {
        StackGroup group{.seconds = 10};
        for (size_t k = 0; k < 4; ++k)
            group.lights.push_back(light("light_" + std::to_string(k) + ".fits", k == odd ? 80 : 64));
        EXPECT_EQ(refusal([&] {
                      checkStackLightHeaders({&group, 1});
                  }),
                  "light_" + std::to_string(odd) + ".fits tiene dimensiones o canales distintos de los lights.");
    }
}

TEST(CheckCalibrationFrames, NamesTheUsersFrameThatDoesNotFitTheLights) {
    test::TemporaryFolder folder;
    test::SensorModel sensor{.width = 64, .height = 48};
    const std::vector<float> sky(64 * 48, 100);
    test::writeFloatFITS(folder / "light.fits",
                         test::withCards(test::lightFrame(sensor, 300, sky), {{"CCD-TEMP", "-10"}}));
    const std::vector<StackGroup> groups = {{.seconds = 300, .lights = {StackLight::read(folder / "light.fits")}}};
    test::SensorModel narrow = sensor;
    narrow.width = 62;
    StackCalibration settings;
    // writeFrames numbers the files from 0, so the 62-pixel bias is bias-1.fits.
    settings.biasFrames =
        test::writeFrames(folder.path(), "bias", {test::biasFrame(sensor, 1), test::biasFrame(narrow, 2)});
    EXPECT_EQ(refusal([&] { checkCalibrationFrames(settings, groups); }),
              "bias-1.fits tiene dimensiones o canales distintos de los lights.");
    // The narrow bias has to go first, or its refusal could hide the one expected for the dark.
    settings.biasFrames.pop_back();
    auto withDarks = groups;
    // A 600 s dark for 300 s lights is also 10 degrees colder. The message speaks of temperature,
    // so the difference in exposure is not what refuses it here.
    withDarks[0].darkFrames = test::writeFrames(
        folder.path(), "dark", {test::withCards(test::darkFrame(sensor, 600, 1), {{"CCD-TEMP", "-20"}})});
    EXPECT_EQ(refusal([&] { checkCalibrationFrames(settings, withDarks); }),
              "dark-0.fits: la temperatura del sensor difiere en más de 2 °C.");
    // The same settings pass without the dark, which shows that the remaining bias fits and the
    // refusal above came from the dark.
    EXPECT_EQ(refusal([&] { checkCalibrationFrames(settings, groups); }), "");
}

class CalibrationFrameGate : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    test::SensorModel sensor;
    std::filesystem::path write(const std::string& name, const FITS& image) {
        test::writeFloatFITS(folder / name, image);
        return folder / name;
    }
};

TEST_F(CalibrationFrameGate, AcceptsASetAndRefusesWhatDoesNotBelong) {
    const auto a = write("a.fits", test::biasFrame(sensor, 1));
    const auto b = write("b.fits", test::withCards(test::biasFrame(sensor, 2), {{"FILTER", "'Ha'"}}));
    // Two spellings of one path. They must count as a single frame, otherwise the same file would
    // be stacked with itself.
    const std::vector<std::filesystem::path> twice = {a, folder / "." / "a.fits"};
    EXPECT_EQ(refusal([&] { inspectCalibrationFrames(twice, StackCalibrationRole::bias); }),
              "Selecciona al menos dos tomas bias para apilarlas, o asigna un máster.");
    const std::vector<std::filesystem::path> pair = {a, b};
    // The FILTER card on the second bias does not stand in the way, unlike the filters of the
    // flats below.
    EXPECT_EQ(inspectCalibrationFrames(pair, StackCalibrationRole::bias).size(), 2u);

    // NCOMBINE of 2 is enough to mark the file as already combined, although its pixels are those
    // of a plain bias.
    const auto master = write("m.fits", test::withCards(test::biasFrame(sensor, 3), {{"NCOMBINE", "2"}}));
    const std::vector<std::filesystem::path> withMaster = {a, master};
    EXPECT_EQ(refusal([&] { inspectCalibrationFrames(withMaster, StackCalibrationRole::bias); }),
              "m.fits ya es un máster. Asígnalo como máster bias en lugar de como toma individual.");
    EXPECT_EQ(refusal([&] { inspectCalibrationFrames(pair, StackCalibrationRole::dark); }),
              "a.fits no corresponde a un máster dark. Revisa el tipo de toma en la cabecera FITS.");

    const auto f1 = write("f1.fits", test::withCards(test::flatFrame(sensor, 1), {{"FILTER", "'Ha'"}}));
    const auto f2 = write("f2.fits", test::withCards(test::flatFrame(sensor, 2), {{"FILTER", "'OIII'"}}));
    const std::vector<std::filesystem::path> flats = {f1, f2};
    // The set is compared with its first frame, so f2.fits is named and its OIII is quoted before
    // Ha.
    EXPECT_EQ(refusal([&] { inspectCalibrationFrames(flats, StackCalibrationRole::flat); }),
              "f2.fits: FILTER no coincide (OIII frente a Ha).");

    const auto d1 = write("d1.fits", test::darkFrame(sensor, 300, 1));
    const auto d2 = write("d2.fits", test::darkFrame(sensor, 600, 2));
    const std::vector<std::filesystem::path> darks = {d1, d2};
    // Darks of 300 s and 600 s cannot share a master. The text after the name is left open because
    // it goes on with the exposures.
    EXPECT_TRUE(
        refusal([&] { inspectCalibrationFrames(darks, StackCalibrationRole::dark); }).starts_with("d2.fits es de "));
}

TEST(CalibrationMasterReports, Summaries) {
    CalibrationMasterReport report{.role = StackCalibrationRole::bias,
                                   .label = "Bias",
                                   .url = "/x/master_bias.fits",
                                   .frames = 40,
                                   .method = "media con rechazo 3σ"};
    // The folder is still unset, so the summary starts at the label with no stray separator. Of
    // the path, the file name alone is shown.
    EXPECT_EQ(report.summary(), "Bias · 40 tomas · media con rechazo 3σ · master_bias.fits");
    report.folder = "Sesión Noche del 05/03/2024";
    EXPECT_EQ(report.summary(),
              "Sesión Noche del 05/03/2024 · Bias · 40 tomas · media con rechazo 3σ · master_bias.fits");
    // Reports carry their own id, so two of them can be told apart even when their other fields
    // agree.
    EXPECT_NE(report.id, CalibrationMasterReport{}.id);
}

}  // namespace
}  // namespace tarvo

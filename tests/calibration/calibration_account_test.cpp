/*
 * Checks the texts shown to the user about calibration: the note of a CosmeticMap and the lines of
 * calibrationAccount, first through a translation table and then in the Spanish source wording.
 */
#include "calibration/calibration_account.h"
#include "calibration/cosmetic_map.h"
#include "platform/localized_text.h"

#include "support/calibration_frames.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// A calibration note and a group's account are written in the table's words,
// with the numbers in the window's own notation.
TEST(CalibrationTexts, TheTableReachesTheNotesAndTheAccount) {
    // The keys are the Spanish source texts, and each %@ takes the next value in order. The table
    // applies while this object lives, so the test below sees Spanish again.
    const ScopedTranslations table({
        {"Corrección cosmética · %@ píxeles reparados (%@).", "Cosmetic correction · %@ pixels repaired (%@)."},
        {"%@ calientes y %@ fríos en el dark", "%@ hot and %@ cold in the dark"},
        {"Dark: %@ · escalado desde %@ · sin bias", "Dark: %@ · scaled from %@ · no bias"},
        {"máster %@", "master %@"},
        {"%@ s", "%@ sec"},
    });

    test::SensorModel sensor;
    sensor.width = 128;
    sensor.height = 96;
    FITS thermal = test::darkFrame(sensor, 300, 1);
    auto t = thermal.pixels.mutableSpan();
    for (int64_t i = 0; i < thermal.sampleCount(); ++i)
        t[static_cast<size_t>(i)] -= static_cast<float>(sensor.biasAt(i));
    // Indices are row * 128 + column, so 128 has to match sensor.width. Two pixels are raised and
    // one lowered by 3000, which gives the 2 hot and 1 cold of the note, 3 in total.
    t[20 * 128 + 30] += 3000;
    t[50 * 128 + 71] += 3000;
    t[40 * 128 + 90] -= 3000;
    const auto map = CosmeticMap::build({.thermal = &thermal});
    ASSERT_TRUE(map);
    EXPECT_EQ(map->note, "Cosmetic correction · 3 pixels repaired (2 hot and 1 cold in the dark).");

    const StackGroup group{
        .seconds = 300, .dark = "/darks/master_dark_1.5s.fits", .darkHasBias = false, .darkSeconds = 1.5};
    const auto lines = calibrationAccount(StackCalibration{}, group);
    ASSERT_EQ(lines.size(), 3);
    // The number is written with a decimal comma, 1,5, while the file name keeps its dot. A
    // darkSeconds of 1.5 against a group of 300 s is what adds the "scaled from" part.
    EXPECT_EQ(lines[1].text, "Dark: master master_dark_1.5s.fits · scaled from 1,5 sec · no bias");
    EXPECT_FALSE(lines[1].missing);
}

// A group whose exposure has several dark masters waiting is told why it has none.
TEST(CalibrationTexts, SeveralDarkMastersOfTheGroupsExposureAreNamed) {
    const StackGroup group{.seconds = 300};
    const std::vector<StackDark> waiting = {{"/darks/a.fits", 300}, {"/darks/b.fits", 300}, {"/darks/c.fits", 120}};
    struct Case {
        std::span<const StackDark> pending;
        std::string text;
    };
    // The full list holds two masters of 300 s, so both are named and c.fits, of 120 s, is left
    // out. Dropping the first leaves a single 300 s master, which is no longer a choice to make,
    // and the plain text returns. The spans point into waiting, which must outlive the cases.
    for (const auto& c : std::vector<Case>{
             {waiting,
              "Dark: ninguno · hay 2 másteres dark de 300 s (a.fits, b.fits) y no se usa ninguno: elige uno con el "
              "botón Máster…"},
             {std::span(waiting).subspan(1), "Dark: ninguno · no se asignó ningún dark de 300 s."},
         }) {
        const auto lines = calibrationAccount(StackCalibration{}, group, {}, c.pending);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].text, c.text);
        EXPECT_TRUE(lines[1].missing);
    }
}

}  // namespace
}  // namespace tarvo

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
    EXPECT_EQ(lines[1].text, "Dark: master master_dark_1.5s.fits · scaled from 1,5 sec · no bias");
    EXPECT_FALSE(lines[1].missing);
}

}  // namespace
}  // namespace tarvo

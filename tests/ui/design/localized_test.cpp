#include "ui/design/localized.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace tarvo {
namespace {

TEST(LocalizedText, FillsEachPlaceholderInOrderAsItsConversionWritesIt) {
    struct Case {
        const char* key;
        std::vector<FormatValue> values;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"%lld de %lld seleccionadas", {3, 10}, "3 de 10 seleccionadas"},
        {"%lld de %lld · %@", {std::string("3"), std::string("10"), "Light_001.fits"}, "3 de 10 · Light_001.fits"},
        {"Zona de mezcla · %d estrellas · %.2f px RMS", {42, 0.456}, "Zona de mezcla · 42 estrellas · 0,46 px RMS"},
        {"Umbral de fusión · %lld %%", {87.9}, "Umbral de fusión · 87 %"},  // a double for an integer conversion
        {"%.1f %%", {3}, "3,0 %"},
        {"%@ s", {2.5}, "2.5 s"},
        // An inserted text is never read as a format.
        {"Quitar %@", {"100%@ %lld.fits"}, "Quitar 100%@ %lld.fits"},
        // Missing values leave their placeholders empty; a lone percent sign stands.
        {"Elegir %@ y %@", {"larga"}, "Elegir larga y "},
        {"al 50 % de la luz", {}, "al 50 % de la luz"},
    };
    for (const auto& [key, values, expected] : cases)
        EXPECT_EQ(localizedText(key, values).toStdString(), expected) << key;
}

// The window writes its numbers one way under any locale the process starts in.
TEST(LocalizedText, WritesTheWindowsDecimalCommaWhateverTheProcessLocale) {
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "es_ES.UTF-8", "en_US.UTF-8"}) {
        std::setlocale(LC_NUMERIC, locale);  // where installed; else the C locale stays
        EXPECT_EQ(localizedText("%.3f %%", {12.5}).toStdString(), "12,500 %") << locale;
        EXPECT_EQ(localizedText("%5.1f px", {-0.25}).toStdString(), " -0,3 px") << locale;
    }
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(LocalizedText, UsesTheTablesWording) {
    const auto text = localizedText(
        "%@. Este Mac no tiene memoria suficiente para tomas de %@ × %@. Recorta las tomas o usa binning 2 × 2.",
        {"Falta memoria", 6000, 4000});
    EXPECT_EQ(text.toStdString(),
              "Falta memoria. Este equipo no tiene memoria suficiente para tomas de 6000 × 4000. "
              "Recorta las tomas o usa binning 2 × 2.");
}

}  // namespace
}  // namespace tarvo

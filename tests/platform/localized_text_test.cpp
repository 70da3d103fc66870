/*
 * Checks how a text keeps its format as a key, with its values apart, and becomes Spanish only
 * when rendered. Percent signs are the delicate part: they open placeholders, so literal ones are
 * doubled in the key and made single again by rendering. HDRError carries such a text and gives it
 * out as its message.
 */
#include "platform/localized_text.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// verbatim() doubles the sign, so "5 %" is stored as "5 %%" and no part of the text can pass for a
// placeholder. localizedKey() is given a lone sign here and leaves it as it is.
TEST(LocalizedText, KeysEscapePercentAndRenderBack) {
    const auto text = LocalizedText::verbatim("Cambio del 5 % en la vista");
    EXPECT_EQ(text.key(), "Cambio del 5 %% en la vista");
    EXPECT_EQ(text.spanish(), "Cambio del 5 % en la vista");
    EXPECT_EQ(localizedKey("100 % listo"), "100 % listo");
}

TEST(LocalizedText, ValuesFillPlaceholdersInOrder) {
    const LocalizedText text("%@ mide %@ × %@ px.", "luz.fits", 40000, 20);
    EXPECT_EQ(text.key(), "%@ mide %@ × %@ px.");
    EXPECT_EQ(text.spanish(), "luz.fits mide 40000 × 20 px.");
    // A double keeps its decimal point even when whole, while the integer 40000 above has neither
    // point nor thousands mark.
    EXPECT_EQ(LocalizedText("%@ s", 300.0).spanish(), "300.0 s");
    EXPECT_EQ(LocalizedText("%@ s", 0.5).spanish(), "0.5 s");
}

// A placeholder without an argument becomes empty, and so does position 0, as positions count from
// 1. Forms other than %@, %n$@ and %% stay as written, including a lone sign at the end.
TEST(LocalizedText, FillHandlesEveryPlaceholderForm) {
    const std::vector<std::string> two{"a", "b"};
    const struct {
        std::string format;
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {"%2$@ antes de %1$@", two, "b antes de a"},
        {"%@ %@ %@", two, "a b "},
        {"[%1$@]", {}, "[]"},
        {"[%0$@]", two, "[]"},
        {"%d y %", two, "%d y %"},
        {"%12x", two, "%12x"},
        {"100%%", {}, "100%"},
        {"", two, ""},
        {"%1$@%@", two, "aa"},  // positional placeholders leave the counter alone
    };
    for (const auto& c : cases) EXPECT_EQ(LocalizedText::fill(c.format, c.arguments), c.expected) << c.format;
}

TEST(LocalizedText, NestedTextIsRenderedWhenInserted) {
    const LocalizedText inner("%@ no declara IMAGETYP.", "dark.fits");
    const LocalizedText outer("Aviso: %@", inner);
    // The inner text is already a plain string among the outer one's arguments, so its own key is
    // no longer there.
    EXPECT_EQ(outer.arguments().front(), "dark.fits no declara IMAGETYP.");
    EXPECT_EQ(outer.spanish(), "Aviso: dark.fits no declara IMAGETYP.");
}

TEST(HDRError, CarriesSpanishMessage) {
    const HDRError error("El FITS %@ está incompleto.", "a.fits");
    EXPECT_EQ(error.message(), "El FITS a.fits está incompleto.");
    EXPECT_STREQ(error.what(), "El FITS a.fits está incompleto.");
    EXPECT_EQ(HDRError::verbatim("Datos Rice truncados.").text().key(), "Datos Rice truncados.");
}

}  // namespace
}  // namespace tarvo

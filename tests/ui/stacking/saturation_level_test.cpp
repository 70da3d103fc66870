/*
 * Follows the saturation level from typed text to the calibration setting. Plain checks put
 * boundary values through parse(), fieldText() and wholeText(); the page tests write lights with
 * or without a SATURATE header, then work the toggle and the field as a user would. The model's
 * optional level is empty after the toggle is switched off and holds a value once it is on. Number
 * texts depend on the locale, which is either passed in or set as the default before the page is
 * built.
 */
#include "ui/stacking/saturation_level.h"

#include "stacking_fixture.h"

#include <gtest/gtest.h>
#include <QLineEdit>

#include <cmath>

namespace tarvo {
namespace {

using test::CalibrationPage;
using test::tr;

TEST(SaturationLevel, takesOnlyLevelsThatAThirtyTwoBitFloatHolds) {
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    struct Case {
        const char* text;
        const QLocale& locale;
        std::optional<float> level;
    };
    // Zero, negatives, nan and inf are refused, and so are numbers a float cannot carry: 1e39 lies
    // above its maximum of about 3.4e38, and 1e-50 would round to zero. Blanks around a number are
    // accepted.
    const Case cases[] = {
        {"65535", spanish, 65535.0f}, {"12,5", spanish, 12.5f}, {"12.5", english, 12.5f}, {" 4000 ", english, 4000.0f},
        {"0", spanish, {}},           {"-5", spanish, {}},      {"1e39", english, {}},    {"1e-50", english, {}},
        {"3.4e38", english, 3.4e38f}, {"nan", english, {}},     {"inf", english, {}},     {"", spanish, {}},
        {"abc", spanish, {}},         {"1.000", spanish, {}},  // no grouping: the field never writes one
    };
    for (const auto& c : cases)
        EXPECT_EQ(SaturationLevel::parse(QString::fromUtf8(c.text), c.locale), c.level) << c.text;

    EXPECT_EQ(SaturationLevel::fieldText(65535, spanish), "65535");
    EXPECT_EQ(SaturationLevel::fieldText(16383.25f, spanish), "16383,25");
    // Written with three decimals here, rounded: 12.34567 gives 12.346.
    EXPECT_EQ(SaturationLevel::fieldText(12.34567f, english), "12.346");
    EXPECT_EQ(SaturationLevel::fieldText(1e6f, english), "1000000");

    // Cut, not rounded: 15000.9 stays 15000.
    EXPECT_EQ(SaturationLevel::wholeText(15000.9f), "15000");
    // Beyond any 64-bit integer: written from the float itself.
    EXPECT_EQ(SaturationLevel::wholeText(3.0e19f), QString::number(std::trunc(double(3.0e19f)), 'f', 0));
    // The float nearest to 3.4e38 is slightly smaller, about 3.39999995e38, hence these first
    // digits.
    EXPECT_TRUE(SaturationLevel::wholeText(3.4e38f).startsWith("339999995"));
    EXPECT_EQ(SaturationLevel::wholeText(3.4e38f).size(), 39);
}

// The caption opens differently in automatic and manual mode, so both openings are tried; an empty
// string means that neither was found.
QString captionOf(const CalibrationPage& page) {
    for (const auto* part : {"Automático: ", "Las muestras de los lights"}) {
        const auto found = page.screen.labelsContaining(part);
        if (!found.isEmpty()) return found.front();
    }
    return {};
}

// Null while the level is automatic, which the test below relies on.
QLineEdit* levelField(const CalibrationPage& page) {
    return page.screen.find<QLineEdit>(tr("Nivel de saturación en ADU"));
}

TEST(SaturationLevel, startsFromTheLowestDeclaredLevelAndKeepsAnyRefusedTyping) {
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Spain));
    CalibrationPage page([](test::SkyFiles& files) {
        // The lower level, 15000.75, wins: the caption shows it cut to 15000, but the manual field
        // starts from the full value.
        files.light("lights/a.fits", 0, 300, {{"SATURATE", "16383"}});
        files.light("lights/b.fits", 1, 300, {{"SATURATE", "15000.75"}});
    });
    auto& screen = page.screen;
    auto& model = screen.model();
    EXPECT_EQ(captionOf(page), "Automático: las cabeceras declaran 15000 ADU.");
    EXPECT_EQ(levelField(page), nullptr);

    auto* toggle = screen.button("Indicar el nivel de saturación de la cámara");
    screen.click(toggle);
    EXPECT_EQ(model.calibration().saturationLevel, 15000.75f);
    auto* field = levelField(page);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "15000,75");
    EXPECT_TRUE(captionOf(page).startsWith(tr("Las muestras de los lights desde este valor")));

    // selectAll() makes the typing replace the old text. Characters arrive one at a time, so the
    // field passes through each prefix before Return.
    const auto enter = [&](const char* text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        screen.pump();
        QTest::keyClick(field, Qt::Key_Return);
        screen.pump();
    };
    enter("0");
    EXPECT_EQ(model.calibration().saturationLevel, 15000.75f);  // refused: the field shows the level again
    EXPECT_EQ(field->text(), "15000,75");
    // Typing this passes through "0", refused as a level just above, so an unfinished text must
    // not throw the field back.
    enter("0,5");
    EXPECT_EQ(model.calibration().saturationLevel, 0.5f);
    enter("1e39");  // its prefix "1e3" is no level of its own
    EXPECT_EQ(model.calibration().saturationLevel, 0.5f);
    EXPECT_EQ(field->text(), "0,5");
    enter("-3");
    EXPECT_EQ(model.calibration().saturationLevel, 0.5f);
    enter("20000");
    EXPECT_EQ(model.calibration().saturationLevel, 20000.0f);

    // Off and on again forgets the manual level.
    screen.click(toggle);
    EXPECT_FALSE(model.calibration().saturationLevel);
    screen.click(toggle);
    EXPECT_EQ(model.calibration().saturationLevel, 15000.75f);
    // The default locale is shared by the whole process, so it is put back for later tests.
    QLocale::setDefault(QLocale::c());
}

TEST(SaturationLevel, fallsBackToTheClippingPlateauWhenALightDeclaresNone) {
    CalibrationPage page([](test::SkyFiles& files) {
        files.light("lights/a.fits", 0, 300, {{"SATURATE", "16383"}});
        // One light without the header is enough to give up the declared level, although the other
        // one states 16383.
        files.light("lights/b.fits", 1, 300);
    });
    EXPECT_EQ(captionOf(page), tr("Automático: sin SATURATE en las cabeceras, se busca la meseta de recorte de los "
                                  "lights más largos al apilar."));
    page.screen.click("Indicar el nivel de saturación de la cámara");
    EXPECT_EQ(page.screen.model().calibration().saturationLevel, SaturationLevel::fallback);
    EXPECT_EQ(levelField(page)->text(), "65535");
}

}  // namespace
}  // namespace tarvo

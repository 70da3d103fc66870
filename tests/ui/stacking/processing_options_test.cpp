/*
 * Drives the processing options through a calibration page built over small sets of light files,
 * and checks the model and the shown texts against each other. Settings travel both ways: clicks
 * and picks must reach the model's calibration, and calibration or groups set straight on the
 * model must reach the widgets after a pump. Whether an option is offered at all depends on the
 * headers of the lights, so tests choose or edit headers to make one appear.
 */
#include "ui/stacking/processing_options.h"

#include "stacking_fixture.h"
#include "ui/design/elided_text.h"

#include <gtest/gtest.h>
#include <QComboBox>

namespace tarvo {
namespace {

using test::CalibrationPage;
using test::tr;

// The heading and its combo box share a parent, so the search climbs one level from the label and
// takes the box found below it. Null means that the heading is absent, which is how the tests
// below recognise an option that is not offered.
QComboBox* picker(const CalibrationPage& page, const char* title) {
    auto* heading = page.screen.find<QLabel>(tr(title));
    return heading ? heading->parentWidget()->findChild<QComboBox*>() : nullptr;
}

TEST(ProcessingOptions, suggestsSettingsFromTheHeadersAndPutsThemBackOnRequest) {
    struct Case {
        int lights;
        bool normalizes;
        const char* note;
    };
    // A lone light has no partner to be normalised against, so the suggestion is off; three lights
    // of one exposure turn it on.
    for (const auto& c : {Case{1, false, "Bilineal. No hay tomas de igual exposición para normalizar entre sí."},
                          Case{3, true, "Bilineal y normalización dentro de cada exposición con varias tomas."}}) {
        // A new page for each case, so the settings changed in the first cannot reach the second.
        CalibrationPage page([&](test::SkyFiles& files) { files.lights("lights", c.lights); });
        auto& screen = page.screen;
        auto& model = screen.model();
        EXPECT_EQ(model.calibration().normalizeLights, c.normalizes);  // applied on the way in
        EXPECT_TRUE(screen.showsText(tr(c.note)));
        EXPECT_TRUE(screen.showsText(tr("Filtro sin confirmar en las cabeceras")));
        EXPECT_EQ(screen.labelsContaining(tr("Un canal sin Bayer declarado · ")).size(), 1);
        const auto memory = screen.labelsContaining("Memoria estimada del apilado: ");
        ASSERT_EQ(memory.size(), 1);
        // Only the closing full stop is checked: the estimate itself is not pinned to a figure.
        EXPECT_TRUE(memory.front().endsWith(".")) << memory.front().toStdString();

        // All three settings are moved away from the suggestion, so the button has something to
        // put back in either case.
        auto settings = model.calibration();
        settings.interpolation = RegistrationInterpolation::bicubic;
        settings.bayerDemosaicing = BayerDemosaicing::malvar;
        settings.normalizeLights = !c.normalizes;
        model.setCalibration(settings);
        screen.pump();
        EXPECT_EQ(picker(page, "Interpolación del registro")->currentText(), tr("Bicúbica (prueba)"));
        screen.click("Aplicar ajustes sugeridos");
        EXPECT_EQ(model.calibration().interpolation, RegistrationInterpolation::bilinear);
        EXPECT_EQ(model.calibration().bayerDemosaicing, BayerDemosaicing::bilinear);
        EXPECT_EQ(model.calibration().normalizeLights, c.normalizes);
        EXPECT_EQ(picker(page, "Interpolación del registro")->currentText(), tr("Bilineal"));
    }
}

TEST(ProcessingOptions, weighsOnlyNormalisedLightsAndDemosaicsOnlyDeclaredMosaics) {
    CalibrationPage page([](test::SkyFiles& files) {
        files.lights("lights", 2);
        // A third light beside the two plain ones.
        files.light("lights/mosaic.fits", 5, 300, {{"BAYERPAT", "''"}});  // declared, but empty
    });
    auto& screen = page.screen;
    auto& model = screen.model();
    // An empty pattern does not count as a mosaic, so the heading is missing and the lookup gives
    // null.
    EXPECT_EQ(picker(page, "Revelado Bayer"), nullptr);

    auto* weighting = picker(page, "Ponderación de tomas");
    ASSERT_NE(weighting, nullptr);
    ASSERT_EQ(weighting->count(), 3);
    EXPECT_EQ(weighting->itemText(1), tr("Nebulosidad débil"));
    EXPECT_TRUE(weighting->isEnabled());
    weighting->setCurrentIndex(2);
    // Qt sends activated only for a user's choice, not for setCurrentIndex, so the test emits it
    // itself.
    Q_EMIT weighting->activated(2);
    screen.pump();
    EXPECT_EQ(model.calibration().weighting, StackWeighting::stars);
    EXPECT_TRUE(screen.showsText(QString::fromStdString(explanation(StackWeighting::stars))));

    screen.click("Normalizar transparencia de los lights");
    EXPECT_FALSE(model.calibration().normalizeLights);
    EXPECT_FALSE(weighting->isEnabled());
    EXPECT_EQ(model.calibration().weighting, StackWeighting::stars);  // kept for later
    EXPECT_TRUE(screen.showsText(tr("Activa la normalización para usar los perfiles de ponderación.")));

    // One light with a pattern is enough.
    auto groups = model.groups();
    // This refers into the local copy of the groups; the model learns of the pattern only through
    // setGroups.
    auto& header = groups[0].lights.back().header;
    header.keywords["BAYERPAT"] = "RGGB";
    model.setGroups(groups);
    screen.pump();
    ASSERT_NE(picker(page, "Revelado Bayer"), nullptr);
    EXPECT_EQ(picker(page, "Revelado Bayer")->itemText(1), tr("Malvar–He–Cutler (prueba)"));
}

TEST(ProcessingOptions, showsTheChosenOutputFolder) {
    CalibrationPage page;
    auto& screen = page.screen;
    const test::TemporaryFolder output;
    // The answer has to be queued before the click that opens the dialog.
    screen.dialogs.openAnswers.push_back({output.path()});
    screen.click("Carpeta de salida…");
    const auto& request = screen.dialogs.opened.back();
    EXPECT_EQ(request.title, localizedKey("Selecciona dónde guardar los másteres apilados"));
    EXPECT_TRUE(request.folders && !request.files);
    EXPECT_EQ(screen.model().output(), output.path());
    bool shown = false;
    for (auto* widget : screen.page()->findChildren<QWidget*>())
        if (auto* path = dynamic_cast<ElidedText*>(widget))
            shown = shown || path->text() == QString::fromStdString(output.path().string());
    EXPECT_TRUE(shown);

    // The options are locked with the stage while headers are read.
    screen.dialogs.openAnswers.push_back({page.files.folder / "lights"});
    screen.click("Importar calibración…");
    // Reading starts with the click and ends in settle, so the checks in between see the locked
    // state.
    EXPECT_TRUE(screen.model().readingHeaders());
    // isEnabledTo also takes in the parents below the window, so a lock placed on a container is
    // noticed as well as one on the button.
    EXPECT_FALSE(screen.button("Rechazo robusto de valores atípicos")->isEnabledTo(&screen.window));
    EXPECT_FALSE(screen.button("Carpeta de salida…")->isEnabledTo(&screen.window));
    screen.settle();
    EXPECT_TRUE(screen.button("Rechazo robusto de valores atípicos")->isEnabledTo(&screen.window));
}

}  // namespace
}  // namespace tarvo

/*
 * Checks how the calibration page shares out darks, bias and flats among groups of lights and
 * nights, and what it tells the user about the outcome. Files with chosen type, exposure and level
 * are written first, then handed over through queued panel answers or set directly in the model.
 * After settle or pump, the tests compare the model's groups and settings with the labels, buttons
 * and pickers on screen. Each test builds its own page, but the steps within a test build on one
 * another.
 */
#include "ui/stacking/calibration_stage.h"

#include "platform/locale.h"
#include "stacking_fixture.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>

namespace tarvo {
namespace {

using test::CalibrationPage;
using test::tr;

// Returns the first label holding "Dark de ", or an empty string when there is none, so a test can
// also use it to show that no scaling is explained.
QString explanationOf(const CalibrationPage& page) {
    const auto found = page.screen.labelsContaining("Dark de ");
    return found.isEmpty() ? QString() : found.front();
}

// Finds the heading by its translated text and then the first combo box under the same parent
// widget. The result is null when the heading is absent, which the tests use to check that a
// choice is not offered.
QComboBox* picker(const CalibrationPage& page, const char* title) {
    auto* heading = page.screen.find<QLabel>(tr(title));
    return heading ? heading->parentWidget()->findChild<QComboBox*>() : nullptr;
}

// Plays a user's choice in a combo box. It returns void because ASSERT_NE needs that, and a null
// box ends this helper but not the calling test.
void choose(CalibrationPage& page, QComboBox* box, int index) {
    ASSERT_NE(box, nullptr);
    box->setCurrentIndex(index);
    // Qt emits activated for user interaction and not for setCurrentIndex, so without this line a
    // handler listening to that signal would never hear of the choice.
    Q_EMIT box->activated(index);
    page.screen.pump();
}

TEST(CalibrationStage, givesEachExposureItsDarkAndExplainsHowItIsScaled) {
    CalibrationPage page;
    auto& screen = page.screen;
    auto& model = screen.model();
    const auto short120 = page.files.master("darks/dark-120.fits", "Master Dark", 120);
    const auto long600 = page.files.master("darks/dark-600.fits", "Master Dark", 600);
    EXPECT_TRUE(screen.showsText("Darks asignados: 0 de 1"));

    // The page's lights are of 300 s, so neither the 120 s nor the 600 s master matches and both
    // stay pending, which makes the count 2.
    screen.dialogs.openAnswers.push_back({short120, long600});
    screen.click("Añadir másteres dark…");
    const auto& request = screen.dialogs.opened.back();
    EXPECT_TRUE(request.files && !request.folders && request.multiple);
    EXPECT_EQ(request.extensions, screen.view->fitsTypes());
    screen.settle();
    EXPECT_NE(screen.button("Darks sin asignar: 2"), nullptr);  // neither is of 300 s
    EXPECT_TRUE(screen.showsText(tr("Revisa sus duraciones o asígnalos manualmente en cada grupo.")));

    // A shorter dark is extrapolated, and says what it still lacks.
    screen.dialogs.openAnswers.push_back({page.files.folder / "darks/../darks/dark-120.fits"});
    // The queued path goes through "darks/../darks" yet names the same file as the pending 120 s
    // master. It has to be recognised as that one for the count to fall from 2 to 1.
    screen.click(page.slotButton("Dark", "Máster…"));
    screen.settle();
    EXPECT_EQ(model.groups()[0].darkSeconds, 120);
    EXPECT_NE(screen.button("Darks sin asignar: 1"), nullptr);  // found under another spelling of its path
    // The factor is the lights' exposure over the dark's: 300 / 120 = 2.5. Being above 1, it
    // brings the warning about extrapolating, and the missing bias is named because the scaling
    // subtracts it.
    EXPECT_EQ(explanationOf(page),
              "Dark de 120 s: se escalará ×" + QString::fromStdString(localeNumber(2.5, 3)) +
                  " restando el bias · falta asignar un bias. Extrapolar es menos fiable que usar un dark más largo.");
    EXPECT_TRUE(screen.showsText("Darks asignados: 1 de 1"));
    auto* includesBias = screen.button("El dark incluye el bias");
    ASSERT_NE(includesBias, nullptr);
    EXPECT_TRUE(includesBias->isChecked());
    // Switching it off here gives the next step something to undo: the 600 s master must bring the
    // flag back to true.
    screen.click(includesBias);
    EXPECT_FALSE(model.groups()[0].darkHasBias);

    // A longer one is scaled down; a new master is taken with its bias again.
    auto settings = model.calibration();
    // One entry in the bias frames is enough for the explanation to drop its note about the
    // missing bias.
    settings.biasFrames = {page.files.folder / "b1.fits"};
    model.setCalibration(settings);
    screen.dialogs.openAnswers.push_back({long600});
    screen.click(page.slotButton("Dark", "Máster…"));
    screen.settle();
    EXPECT_TRUE(model.groups()[0].darkHasBias);
    // The pointer dates from the previous dark, so the toggle has to survive a change of master
    // and be updated in place.
    EXPECT_TRUE(includesBias->isChecked());
    // Here 300 / 600 = 0.5, below 1, so the text carries no warning about extrapolating.
    EXPECT_EQ(explanationOf(page),
              "Dark de 600 s: se escalará ×" + QString::fromStdString(localeNumber(0.5, 3)) + " restando el bias.");
    EXPECT_EQ(screen.button("Darks sin asignar: 0"), nullptr);  // the row goes with the last pending dark
    EXPECT_TRUE(model.pendingDarks().empty());

    // Frames of the lights' exposure replace the master and need no scaling.
    page.files.master("frames/d1.fits", "Dark", 300, 2);
    page.files.master("frames/d2.fits", "Dark", 300, 2.1f);
    screen.dialogs.openAnswers.push_back({page.files.folder / "frames"});
    screen.click(page.slotButton("Dark", "Tomas…"));
    screen.settle();
    EXPECT_FALSE(model.groups()[0].dark);
    EXPECT_EQ(model.groups()[0].darkFrames.size(), 2u);
    EXPECT_EQ(model.groups()[0].darkSeconds, 300);
    // The frames' 300 s equal the lights' 300 s, so there is no factor to explain.
    EXPECT_TRUE(explanationOf(page).isEmpty());
    EXPECT_EQ(screen.button("El dark incluye el bias"), nullptr);
    EXPECT_TRUE(
        screen.showsText(tr("Las tomas dark incluyen el bias. Se apilarán con rechazo de valores atípicos "
                            "antes de los lights.")));
    EXPECT_TRUE(screen.showsText("Darks asignados: 1 de 1"));

    // Removing the dark also empties its exposure and leaves the bias flag at true, so nothing of
    // the old dark carries over to the next.
    screen.click(page.slotButton("Dark", "Quitar Dark"));
    EXPECT_FALSE(model.groups()[0].dark);
    EXPECT_TRUE(model.groups()[0].darkFrames.empty());
    EXPECT_FALSE(model.groups()[0].darkSeconds);
    EXPECT_TRUE(model.groups()[0].darkHasBias);
    EXPECT_TRUE(screen.labelsContaining(tr("Las tomas dark incluyen")).isEmpty());
}

// A dark master whose level lies below the bias has had it taken out: the
// toggle shows what the run will do, whether the dark came by hand or by import.
TEST(CalibrationStage, aDarkWithoutItsBiasShowsTheToggleOff) {
    // Each pass builds a fresh page, so the chosen and the imported dark start from the same empty
    // state and must end in the same one.
    for (const bool imported : {false, true}) {
        SCOPED_TRACE(imported ? "imported" : "chosen");
        CalibrationPage page;
        auto& screen = page.screen;
        auto& model = screen.model();
        const auto bias = page.files.master("bias.fits", "Master Bias", 0, 500);
        // The last argument is the level. Against a bias of 500, the dark at 40 lies below and
        // counts as bare, while the one at 540 lies above and counts as still holding its bias.
        const auto bare = page.files.master("dark-bare.fits", "Master Dark", 300, 40);
        const auto whole = page.files.master("dark-whole.fits", "Master Dark", 300, 540);
        if (imported) {
            // Both files come in one answer, and the import has to sort them by type: the bias to
            // its slot, the 300 s dark to the group of that exposure.
            screen.dialogs.openAnswers.push_back({bias, bare});
            screen.click("Importar calibración…");
        } else {
            // The bias is in place before the dark is chosen, so there is a level to compare the
            // dark with.
            auto settings = model.calibration();
            settings.bias = bias;
            model.setCalibration(settings);
            screen.dialogs.openAnswers.push_back({bare});
            screen.click(page.slotButton("Dark", "Máster…"));
        }
        screen.settle();
        ASSERT_EQ(model.groups()[0].dark, bare);
        EXPECT_FALSE(model.groups()[0].darkHasBias);
        auto* includesBias = screen.button("El dark incluye el bias");
        ASSERT_NE(includesBias, nullptr);
        EXPECT_FALSE(includesBias->isChecked());
        EXPECT_EQ(screen.labelsContaining("Dark: máster dark-bare.fits · sin bias").size(), 1);

        // A dark at the bias's level or above still holds it.
        screen.dialogs.openAnswers.push_back({whole});
        // The flag is false from the bare dark at this point, so the checks below show that it is
        // worked out anew for each master.
        screen.click(page.slotButton("Dark", "Máster…"));
        screen.settle();
        EXPECT_EQ(model.groups()[0].dark, whole);
        EXPECT_TRUE(model.groups()[0].darkHasBias);
        EXPECT_TRUE(screen.button("El dark incluye el bias")->isChecked());
    }
}

TEST(CalibrationStage, removingOneOfTwoLikeDarksGivesTheOtherToItsGroup) {
    // Replaces the default lights with two of 120 s, so that both darks below fit the one group
    // equally well.
    CalibrationPage page([](test::SkyFiles& files) { files.lights("lights", 2, 120); });
    auto& screen = page.screen;
    auto& model = screen.model();
    const auto first = page.files.master("darks/a.fits", "Master Dark", 120);
    const auto second = page.files.master("darks/R&D <i>b.fits", "Master Dark", 120);
    screen.dialogs.openAnswers.push_back({first, second});
    screen.click("Añadir másteres dark…");
    screen.settle();
    EXPECT_FALSE(model.groups()[0].dark);  // two candidates: the user decides

    // The button that counts the pending darks also carries the menu to remove them, with one
    // action for each. The assertions guard the pointers and indices used next.
    auto* menuButton = qobject_cast<QPushButton*>(screen.button("Darks sin asignar: 2"));
    ASSERT_NE(menuButton, nullptr);
    ASSERT_NE(menuButton->menu(), nullptr);
    const auto actions = menuButton->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Quitar a.fits · 120 s");
    // In Qt action text a single ampersand marks the next letter as a shortcut, and a doubled one
    // is drawn as one. The file name's "R&D" therefore has to arrive as "R&&D".
    EXPECT_EQ(actions[1]->text(), "Quitar R&&D <i>b.fits · 120 s");  // a name, never a mnemonic
    // With a.fits gone, one dark of 120 s is left and the choice is no longer open, so the group
    // receives it without a further click.
    actions[0]->trigger();
    screen.pump();
    EXPECT_EQ(model.groups()[0].dark, fileLocation(second));
    EXPECT_TRUE(model.pendingDarks().empty());
    EXPECT_TRUE(screen.showsText("Darks asignados: 1 de 1"));
    EXPECT_EQ(page.status("Dark").first, "R&D <i>b.fits");  // shown as written, not as markup
    // A label that detects its format by itself could read the "<i>" in the name as markup, so
    // each label in the slot must be set to plain text.
    for (auto* label : page.slot("Dark")->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(CalibrationStage, asksWhatTheFlatStillNeedsSubtracted) {
    CalibrationPage page;
    auto& screen = page.screen;
    auto& model = screen.model();
    EXPECT_TRUE(screen.showsText(tr("Bias y flat compartidos")));
    EXPECT_EQ(picker(page, "Restar a cada toma de flat"), nullptr);
    EXPECT_EQ(screen.button("Igualar canales del flat"), nullptr);

    // Single flat frames: nothing subtracted warns of the camera's offset.
    page.files.master("flats/f1.fits", "Flat", 1, 1000);
    page.files.master("flats/f2.fits", "Flat", 1, 1010);
    screen.dialogs.openAnswers.push_back({page.files.folder / "flats"});
    screen.click(page.slotButton("Flat", "Tomas…"));
    screen.settle();
    ASSERT_EQ(model.calibration().flatFrames.size(), 2u);
    // The entries' positions matter to the calls of choose below: 0 subtracts nothing, 1 the bias
    // and 2 a dark-flat.
    auto* box = picker(page, "Restar a cada toma de flat");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->itemText(0), tr("Nada (tomas ya calibradas)"));
    EXPECT_EQ(box->itemText(2), tr("Restar un dark-flat"));
    const QString offset =
        tr("Los flats de cámara incluyen el offset del sensor. Resta el bias o un dark-flat para "
           "normalizarlos bien.");
    const QString reminder = tr("Asigna también el bias, como máster o como tomas.");
    EXPECT_TRUE(screen.showsText(offset));

    // Subtracting the bias answers the offset warning, but no bias is assigned yet, so the
    // reminder takes its place until one is set.
    choose(page, box, 1);
    EXPECT_EQ(model.calibration().flatCorrection, FlatCorrection::bias);
    EXPECT_FALSE(screen.showsText(offset));
    EXPECT_TRUE(screen.showsText(reminder));
    auto settings = model.calibration();
    settings.bias = page.files.master("bias.fits", "Master Bias", 0, 1);
    model.setCalibration(settings);
    screen.pump();
    EXPECT_FALSE(screen.showsText(reminder));

    // A dark-flat chosen and then hidden stays in the settings.
    choose(page, box, 2);
    // The dark-flat slot exists while entry 2 is chosen, so it is asserted before its button is
    // used.
    ASSERT_NE(page.slot("Dark-flat"), nullptr);
    const auto darkFlat = page.files.master("dark-flat.fits", "Master Dark", 1, 3);
    screen.dialogs.openAnswers.push_back({darkFlat});  // a dark serves as a dark-flat
    screen.click(page.slotButton("Dark-flat", "Máster…"));
    screen.settle();
    EXPECT_EQ(model.calibration().darkFlat, darkFlat);
    // Going back to entry 0 removes the slot from the page but must leave the chosen file in the
    // model.
    choose(page, box, 0);
    EXPECT_EQ(page.slot("Dark-flat"), nullptr);
    EXPECT_EQ(model.calibration().darkFlat, darkFlat);

    // With a master the choice speaks of the flat's state.
    settings = model.calibration();
    // The settings were copied afresh just before this. The earlier copy has no dark-flat and
    // still asks for the bias, so writing it back would undo the last two choices.
    settings.flat = page.files.master("flat.fits", "Master Flat", 1, 1000);
    model.setCalibration(settings);
    screen.pump();
    // The flat frames are still set beside the master, yet the master decides the heading. The
    // picker must be looked up again under its new title.
    EXPECT_EQ(picker(page, "Restar a cada toma de flat"), nullptr);
    ASSERT_NE(picker(page, "Estado del flat"), nullptr);
    EXPECT_EQ(picker(page, "Estado del flat")->itemText(0), tr("Ya calibrado"));
    // The correction is still "nothing", which raised the warning for single frames but must not
    // do so for a master.
    EXPECT_FALSE(screen.showsText(offset));

    // The channel equalisation explains its current setting.
    auto* equalize = screen.button("Igualar canales del flat");
    ASSERT_NE(equalize, nullptr);
    EXPECT_FALSE(screen.labelsContaining(tr("Cada color del flat se normaliza")).isEmpty());
    // Equalising starts switched on, so one click turns it off and the explanation changes from
    // one level per colour to a single level for all.
    screen.click(equalize);
    EXPECT_FALSE(model.calibration().equalizeFlatChannels);
    EXPECT_FALSE(screen.labelsContaining(tr("Un solo nivel para todos los colores")).isEmpty());
}

TEST(CalibrationStage, givesEachNightItsOwnFlat) {
    // Two lights from different dates make two sessions. The second date is given here, and the
    // first is the fixture's default, which the page shows as 05/03/2024.
    CalibrationPage page([](test::SkyFiles& files) {
        files.light("lights/a.fits", 0);
        files.light("lights/b.fits", 1, 300, {}, "2024-03-09");
    });
    auto& screen = page.screen;
    auto& model = screen.model();
    // Asserted because sessions is indexed below.
    ASSERT_EQ(model.calibration().sessions.size(), 2u);
    EXPECT_TRUE(screen.showsText(tr("Bias compartido")));
    EXPECT_TRUE(screen.showsText(tr("Flats por sesión")));
    EXPECT_EQ(screen.labelsContaining(tr("Sin flat: sus lights se calibrarán sin flat.")).size(), 2);
    EXPECT_EQ(screen.labelsContaining(" 1 lights").size(), 2);
    EXPECT_EQ(screen.button("Igualar canales del flat"), nullptr);

    const auto flat = page.files.master("flat.fits", "Master Flat", 1, 1000);
    screen.dialogs.openAnswers.push_back({flat});
    screen.click(page.slotButton("Flat", "Máster…"));  // the first night's
    screen.settle();
    EXPECT_EQ(model.calibration().sessions[0].flat, flat);
    // With several nights the flat belongs to its session, and the shared flat must stay empty.
    EXPECT_FALSE(model.calibration().flat);
    EXPECT_EQ(screen.labelsContaining(tr("Sin flat: sus lights se calibrarán sin flat.")).size(), 1);
    // One night with a flat is enough to offer the equalising toggle, though the other night still
    // has none.
    EXPECT_NE(screen.button("Igualar canales del flat"), nullptr);

    // The group says which night's flat it got and names the night it lacks.
    EXPECT_EQ(screen.labelsContaining("Flat de Noche del 05/03/2024: máster flat.fits").size(), 1);
    // The second night must not borrow the first night's flat: its line says that there is none
    // and that its lights are stacked without one.
    EXPECT_EQ(screen
                  .labelsContaining("Flat de Noche del 09/03/2024: ninguno · no hay flats de esa noche y filtro; "
                                    "sus lights se apilan sin flat.")
                  .size(),
              1);
    EXPECT_EQ(screen.labelsContaining("Bias: ninguno · no se asignó máster ni tomas bias.").size(), 1);
}

}  // namespace
}  // namespace tarvo

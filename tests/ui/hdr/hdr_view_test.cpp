/*
 * Plays a user's way through the HDR screen: masters are chosen or dropped, aligned, adjusted and
 * exported, and each step is checked both in the model and in what the page shows. Controls are
 * found by their Spanish label or object name, so changing a text in the screen means changing it
 * here. Answers to dialogs are queued before the action that asks for them. The scheduler moves
 * only when a test tells it to, so states that last a moment on a real screen, such as a running
 * load or a quick preview, can be checked between a click and the next settle().
 */
#include "hdr_screen.h"

#include "image/fits.h"
#include "ui/hdr/suggested_preview_sheet.h"

#include "../design/qt_environment.h"
#include "ui/design/elided_text.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"

#include <fmt/format.h>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <QPointer>
#include <cmath>
#include <fstream>

namespace tarvo {
namespace {

using test::HDRScreen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A label that is missing, hidden or blank gives an empty text alike. That suits checks that
// nothing is said, but they cannot tell which of the three it was.
QString labelText(QWidget* root, const QString& name) {
    auto* shown = root->findChild<QLabel*>(name);
    return shown && shown->isVisibleTo(root) ? shown->text() : QString();
}

// Every label of the page that is shown, joined: what the user can read.
QString visibleText(QWidget* root) {
    QStringList texts;
    for (auto* text : root->findChildren<QLabel*>())
        if (text->isVisibleTo(root) && !text->text().isEmpty()) texts << text->text();
    return texts.join(QStringLiteral("\n"));
}

// Gives null where the page has no project menu. Callers trigger the action directly, so the menu
// is not popped up.
QAction* projectAction(QWidget* page, const QString& name) {
    auto* menu = page->findChild<QPushButton*>(QStringLiteral("projectMenu"));
    return menu ? menu->menu()->findChild<QAction*>(name) : nullptr;
}

// The string starts as six zero bytes, so a file that is shorter or cannot be opened leaves some
// of them in place and compares unequal.
bool isFITS(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic(6, '\0');
    in.read(magic.data(), 6);
    return magic == "SIMPLE";
}

TEST_F(HDRScreen, StartsOnTheSourceChoiceAndGoesHomeOrToTheMasters) {
    EXPECT_EQ(stage(), HDRStage::source);
    EXPECT_FALSE(view->suggestedSheet());
    EXPECT_TRUE(shown("Tomas individuales"));
    EXPECT_FALSE(shown("Siguiente · Alinear y fusionar"));
    click("Inicio");
    // The fixture's home callback only counts, so the same view stays on its page and the test can
    // go on from it.
    EXPECT_EQ(homes, 1);

    click("Másteres ya apilados");
    EXPECT_EQ(stage(), HDRStage::masters);
    // Each slot has its own label called "file", so the search is limited to the slot.
    EXPECT_EQ(find<ElidedText>("file", find<QWidget>("longSlot"))->text(), "Arrastra un FITS aquí");
    EXPECT_FALSE(enabled("Siguiente · Alinear y fusionar"));
    EXPECT_FALSE(projectAction(page(), "saveProject")->isEnabled());
    click("Atrás · Origen");
    EXPECT_EQ(stage(), HDRStage::source);
}

// The main road: masters chosen, dropped and added, aligned, tuned, checked,
// viewed as suggested and exported in every format.
TEST_F(HDRScreen, TakesMastersThroughAdjustmentToEveryExport) {
    click("Másteres ya apilados");
    dialogs.openAnswers.push_back({longPath()});
    click("Elegir exposición larga");
    EXPECT_EQ(model().longURL(), longPath());
    // Only the first of the dropped files counts.
    EXPECT_TRUE(drop("shortSlot", {shortPath(), middlePath()}));
    EXPECT_EQ(model().shortURL(), shortPath());
    EXPECT_EQ(find<ElidedText>("file", find<QWidget>("shortSlot"))->text(), "M42_30s.fits");
    dialogs.openAnswers.push_back({middlePath()});
    click("Añadir intermedias…");
    EXPECT_EQ(model().intermediateURLs(), std::vector<fs::path>{middlePath()});
    EXPECT_EQ(find("intermediates")->text(), "1 intermedias");
    EXPECT_EQ(find<ElidedText>("intermediateNames")->text(), "M42_100s.fits");

    click("Siguiente · Alinear y fusionar");
    // The load has been started but none of its work has run, because nothing has moved the
    // scheduler since the click. The checks up to settle() therefore see the screen in the middle
    // of loading.
    ASSERT_TRUE(model().busy());
    EXPECT_TRUE(view->state().awaitingFusion);
    // While the masters load, nothing on the page can change them, and a drop is refused.
    EXPECT_FALSE(find("Elegir exposición larga")->isEnabled());
    EXPECT_FALSE(drop("longSlot", {middlePath()}));
    EXPECT_EQ(model().longURL(), longPath());
    settle();
    ASSERT_TRUE(model().session()) << model().message().value_or("");
    ASSERT_EQ(stage(), HDRStage::adjust);
    EXPECT_FALSE(view->state().awaitingFusion);
    ASSERT_TRUE(model().session()->exposureAssessment.isRecoverable());

    // The suggestion of the assessment, then a drag of the threshold.
    click("Fusión lineal · FITS y TIFF");
    // Taken before the click, because the suggestion is worked out from the current options and
    // the click replaces them.
    const auto suggested = *model().session()->suggestedOptions(model().options());
    click("Aplicar ajustes sugeridos");
    EXPECT_EQ(model().options(), suggested);
    auto* threshold = find<QSlider>("Umbral de fusión");
    ASSERT_TRUE(threshold && threshold->isEnabled());
    // The slider is held, moved and let go, as in a drag with the mouse. One slider step is one
    // percent, so six steps take the threshold down by 6.
    threshold->setSliderDown(true);
    threshold->setValue(threshold->value() - 6);
    threshold->setSliderDown(false);
    EXPECT_EQ(model().options().threshold, suggested.threshold - 6);
    settle();
    EXPECT_TRUE(model().canExport());
    EXPECT_TRUE(model().displayed()->precise);
    EXPECT_TRUE(visibleText(page()).contains(
        QString::fromStdString(fmt::format("umbral {} %", static_cast<int>(suggested.threshold - 6)))));

    click("Comprobar zona de mezcla");
    EXPECT_TRUE(model().busy());
    settle();
    ASSERT_TRUE(model().blendVerification());
    const QString check = labelText(page(), "blendCheck");
    // Either outcome is accepted: a measurement, or the notice that too few stars were found to
    // make one.
    EXPECT_TRUE(check.startsWith("Zona de mezcla · ") || check == "Pocas estrellas para comprobar esta zona.")
        << check.toStdString();
    // A check made for other settings is hidden, and shown again when they return.
    threshold->setValue(threshold->value() + 1);
    // No render is awaited here: the label has to react to the change of settings itself. Going
    // back one step restores the very options that were checked, and the same text returns without
    // a new check.
    EXPECT_TRUE(labelText(page(), "blendCheck").isEmpty());
    threshold->setValue(threshold->value() - 1);
    EXPECT_EQ(labelText(page(), "blendCheck"), check);
    settle();

    // The suggested view: closed only once it is ready, saved, and forgotten on closing.
    click("Vista HDR sugerida");
    auto* sheet = view->suggestedSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->size(), QSize(955, 575));
    EXPECT_FALSE(enabled("Volver", sheet));
    // reject() is what Escape calls on a dialog. While the suggested view is still being made the
    // sheet must refuse it, just as its return button is disabled.
    sheet->reject();
    EXPECT_TRUE(view->suggestedSheet());
    EXPECT_FALSE(shown("Guardar TIFF…", sheet));
    settle();
    ASSERT_TRUE(model().suggestedPreview());
    EXPECT_TRUE(labelText(sheet, "summary").startsWith("Compresión local y estirado automático · Umbral "));
    const auto suggestedTIFF = folder / "sugerida.tiff";
    dialogs.saveAnswers.emplace_back(suggestedTIFF);
    click("Guardar TIFF…", sheet);
    settle();
    EXPECT_TRUE(fs::exists(suggestedTIFF));
    EXPECT_EQ(labelText(sheet, "message"), "Guardado en sugerida.tiff.");
    click("Volver", sheet);
    QApplication::processEvents();
    EXPECT_FALSE(view->suggestedSheet());
    // Closing the sheet also drops its picture from the model, so the next opening does not start
    // from one made for older settings.
    EXPECT_FALSE(model().suggestedPreview());
    settle();

    click("Siguiente · Exportar");
    ASSERT_EQ(stage(), HDRStage::export_);
    const struct {
        const char* button;
        const char* name;
    } exports[] = {{"FITS lineal…", "lineal.fits"},
                   {"Guardar FITS con compresión local…", "compresion.fits"},
                   {"TIFF 16 bits…", "vista.tiff"}};
    // One save path is queued per round, and the file manager has to be sent to that same file.
    // Only a file that begins as FITS is read back for its size, so the TIFF is checked for
    // existence alone.
    for (const auto& e : exports) {
        SCOPED_TRACE(e.button);
        const auto destination = folder / e.name;
        dialogs.saveAnswers.emplace_back(destination);
        click(e.button);
        settle();
        ASSERT_TRUE(fs::exists(destination)) << model().message().value_or("");
        EXPECT_EQ(dialogs.revealed.back(), destination);
        if (isFITS(destination)) {
            const auto image = FITS::read(destination);
            EXPECT_EQ(image.width, 512);
            EXPECT_EQ(image.height, 384);
        }
    }
    // The three exports are the last three save requests, in table order, so the third from the
    // end is the linear FITS; the TIFF of the suggested view came before them. Names are built
    // from the long master's: M42_300s.fits becomes M42_300s_HDR.fits, with _vista added for the
    // TIFF.
    EXPECT_EQ(dialogs.saved[dialogs.saved.size() - 3].suggestedName, "M42_300s_HDR.fits");
    EXPECT_EQ(dialogs.saved.back().suggestedName, "M42_300s_HDR_vista.tiff");
    // The long master can still be read at its full width, so exporting beside it has not replaced
    // it.
    EXPECT_EQ(FITS::read(longPath()).width, 512);

    // A file that cannot be shown in the file manager is said to be where it was saved.
    dialogs.revealWorks = false;
    dialogs.saveAnswers.emplace_back(folder / "otra.fits");
    click("FITS lineal…");
    settle();
    EXPECT_EQ(labelText(page(), "footerMessage").toStdString(), "Guardado en " + (folder / "otra.fits").string() + ".");
    // News, not a warning.
    const auto* message = page()->findChild<QLabel*>(QStringLiteral("footerMessage"));
    ASSERT_TRUE(message);
    // The footer carries errors too, so the text alone does not settle it: the colour has to be
    // the ordinary text colour.
    EXPECT_EQ(message->palette().color(QPalette::WindowText), SorvelTheme::text());
}

TEST_F(HDRScreen, AWarningBeforeExportGoesBackWithoutWriting) {
    // The short master clips in the core as well: clipping shared by both exposures.
    test::writeMaster(
        shortPath(),
        test::simulatedExposure(
            test::hdrTestSky(),
            {.exposure = 30, .divisor = 10, .pedestal = 200, .clip = 2500, .noiseScale = 0.3, .noiseSeed = 2})
            .image);
    loadMasters();
    EXPECT_TRUE(visibleText(page()).contains("Posible recorte compartido en R/G/B."));
    settle();
    click("Siguiente · Exportar");
    // A valid destination is queued although nothing should be saved: if the warning were passed
    // over, the file would appear there and the check below would fail.
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    dialogs.alertAnswers.emplace_back("back");
    // The label of the linear export depends on whether the options mix both exposures, and the
    // assessment of these masters has a say in that, so the test asks the model which one to
    // press.
    click(model().options().mixesExposures() ? "FITS lineal…" : "Guardar FITS lineal…");
    settle();
    ASSERT_EQ(dialogs.alerts.size(), 1U);
    EXPECT_EQ(dialogs.alerts[0].title, "Revisa el resultado antes de exportar");
    EXPECT_FALSE(fs::exists(folder / "out.fits"));
    EXPECT_FALSE(model().busy());
    // Turning back is the user's choice, not a failure, so the footer stays empty.
    EXPECT_TRUE(labelText(page(), "footerMessage").isEmpty());
    EXPECT_EQ(stage(), HDRStage::export_);
}

// Clicks the segment of a picker showing `title`.
void choose(SegmentedPicker* picker, const QString& title) {
    // An assertion in a helper leaves only the helper. The calling test goes on, so the failure
    // shows up here first and may be followed by others.
    ASSERT_TRUE(picker);
    for (const auto& choice : picker->choices())
        if (choice.title == title) {
            QTest::mouseClick(picker, Qt::LeftButton, {}, picker->segment(choice.tag).center());
            QApplication::processEvents();
            return;
        }
    FAIL() << title.toStdString();
}

void chooseLook(QWidget* page, HDRPreviewLook look) {
    auto* picker = page->findChild<QComboBox*>(QStringLiteral("lookPicker"));
    ASSERT_TRUE(picker && picker->isEnabled());
    const int index = picker->findData(static_cast<int>(look));
    picker->setCurrentIndex(index);
    // QComboBox sends activated() only when the user picks an entry, not when the index is set
    // from code, so the signal is sent by hand.
    Q_EMIT picker->activated(index);
    QApplication::processEvents();
}

TEST_F(HDRScreen, AProjectBringsBackItsSettingsAndFindsMovedMasters) {
    loadMasters();
    click("Fusión lineal · FITS y TIFF");
    auto* threshold = find<QSlider>("Umbral de fusión");
    threshold->setValue(threshold->value() - 10);
    auto* midtones = find<QSlider>("Tonos medios");
    midtones->setValue(midtones->value() + 4);  // 20 in steps of 5
    choose(find<SegmentedPicker>("framing"), "Núcleo");
    chooseLook(page(), HDRPreviewLook::tiff);
    settle();
    // These copies are what every reopening is compared with. They are taken after settle(), and
    // the screens opened later are new ones, so a match can only have come from the project file.
    const auto options = model().options();
    const auto tone = model().displayTone();
    const int midtonesStep = midtones->value();
    EXPECT_EQ(tone.midtones, 20);
    ASSERT_EQ(model().viewport(), PreviewZoom::close);

    dialogs.saveAnswers.emplace_back(folder / "noche.noctilume");
    projectAction(page(), "saveProject")->trigger();
    ASSERT_TRUE(fs::exists(folder / "noche.noctilume")) << model().message().value_or("");
    click("Atrás · Másteres");
    click("Atrás · Origen");
    click("Inicio");
    ASSERT_EQ(homes, 1);

    // Each round builds a new screen, so nothing is left over from the one before. The script then
    // queues the answers before the action asks for them. The masters page comes first, with the
    // fusion awaited, and the adjustment opens by itself once the load has finished.
    const auto reopen = [&](const std::function<void()>& script) {
        openScreen();
        script();
        projectAction(page(), "openProject")->trigger();
        EXPECT_EQ(stage(), HDRStage::masters);
        EXPECT_TRUE(view->state().awaitingFusion);
        settle();
        ASSERT_EQ(stage(), HDRStage::adjust) << model().message().value_or("");
        EXPECT_EQ(model().options(), options);
        EXPECT_EQ(model().displayTone(), tone);
        EXPECT_EQ(model().viewport(), PreviewZoom::close);
        EXPECT_EQ(model().previewLook(), HDRPreviewLook::tiff);
        EXPECT_EQ(find<QSlider>("Tonos medios")->value(), midtonesStep);
        EXPECT_TRUE(canvas("rightPreview")->sharp());
    };
    // An opening cancelled while its masters load leaves the screen idle where it is.
    openScreen();
    dialogs.openAnswers.push_back({folder / "noche.noctilume"});
    projectAction(page(), "openProject")->trigger();
    ASSERT_EQ(stage(), HDRStage::masters);
    // Pressed before the scheduler has moved, so the load is still waiting. The settle() below
    // then gives any remaining work its chance to run, and it must neither turn the page nor leave
    // a session behind.
    click("Cancelar");
    EXPECT_FALSE(model().busy());
    EXPECT_FALSE(view->state().awaitingFusion);
    settle();
    EXPECT_EQ(stage(), HDRStage::masters);
    EXPECT_FALSE(model().session());

    reopen([&] { dialogs.openAnswers.push_back({folder / "noche.noctilume"}); });

    // The masters move: found by their folder, or one by one.
    fs::create_directory(folder / "movidos");
    // The masters are renamed away, so the paths kept in the project no longer lead anywhere and
    // the screen has to ask where they are.
    for (const auto& master : {longPath(), shortPath()}) fs::rename(master, folder / "movidos" / master.filename());
    reopen([&] {
        dialogs.openAnswers.push_back({folder / "noche.noctilume"});
        dialogs.alertAnswers.emplace_back("folder");
        dialogs.openAnswers.push_back({folder / "movidos"});
    });
    EXPECT_EQ(model().longURL(), folder / "movidos" / "M42_300s.fits");
    reopen([&] {
        dialogs.openAnswers.push_back({folder / "noche.noctilume"});
        dialogs.alertAnswers.emplace_back("oneByOne");
        // The order matters: the long master is asked for first and the short one second. Swapped
        // answers would put the wrong file in the short slot.
        dialogs.openAnswers.push_back({folder / "movidos" / "M42_300s.fits"});
        dialogs.openAnswers.push_back({folder / "movidos" / "M42_30s.fits"});
    });
    EXPECT_EQ(model().shortURL(), folder / "movidos" / "M42_30s.fits");
}

TEST_F(HDRScreen, ADragSurvivesEveryRenderItCauses) {
    loadMasters();
    click("Fusión lineal · FITS y TIFF");
    // A QPointer turns null when its widget is deleted. If a render rebuilt the page, the slider
    // under the user's finger would vanish, and this shows it without touching freed memory.
    QPointer<QSlider> threshold = find<QSlider>("Umbral de fusión");
    const int start = threshold->value();
    threshold->setSliderDown(true);
    threshold->setValue(start - 5);
    // Only the queued work runs, not the timers, so the quick preview is on show and the full one
    // is still to come.
    runQueued();  // the quick render
    ASSERT_TRUE(model().displayed());
    EXPECT_FALSE(model().displayed()->precise);
    EXPECT_EQ(labelText(page(), "footerStatus"), "Vista rápida · preparando detalle HD…");
    ASSERT_TRUE(threshold);
    EXPECT_EQ(find<QSlider>("Umbral de fusión"), threshold.data());
    EXPECT_TRUE(threshold->isSliderDown());
    EXPECT_EQ(threshold->value(), start - 5);
    settle();  // the full and the exact renders
    EXPECT_TRUE(model().displayed()->precise);
    EXPECT_TRUE(threshold && threshold->isSliderDown());
    EXPECT_EQ(threshold->value(), start - 5);
    threshold->setValue(start - 9);
    threshold->setSliderDown(false);
    settle();
    EXPECT_EQ(threshold->value(), start - 9);
    // Both sides have to agree after the release: the settings of the last movement are the ones
    // the picture was made with, not those of an earlier render that finished late.
    EXPECT_EQ(model().options().threshold, model().displayed()->options.threshold);
    EXPECT_TRUE(labelText(page(), "footerStatus").isEmpty());
}

// A bright star well away from the nebula, as a fraction of the frame with y from the top.
std::pair<double, double> offCentreStar() {
    const auto& sky = test::hdrTestSky();
    const double width = 512, height = 384;
    const test::SkyStar* best = nullptr;
    for (const auto& star : sky.stars()) {
        const double dx = star.x - 0.55 * width, dy = star.y - 0.45 * height;
        // Stars within 130 pixels of the nebula's centre, or 40 of an edge, are passed over. That
        // keeps the glow of the core out of the measurement and leaves room around the star.
        if (std::hypot(dx, dy) < 130 || star.x < 40 || star.y < 40 || star.x > width - 40 || star.y > height - 40)
            continue;
        if (!best || star.peak > best->peak) best = &star;
    }
    EXPECT_TRUE(best);
    // The half pixel points at the pixel's centre, and y is turned over because the sky counts
    // from the bottom while the screen counts from the top. A star at y = 95 lies at 1 - 95.5 /
    // 384, about 0.751 of the way down.
    return {(best->x + 0.5) / width, 1 - (best->y + 0.5) / height};
}

TEST_F(HDRScreen, AClickOnAStarMeasuresItInBothPanels) {
    loadMasters();
    // In the whole field a click centres the detail view there; the readout waits for the detail.
    choose(find<SegmentedPicker>("framing"), "Campo HD");
    settle();
    EXPECT_FALSE(find("Lectura local")->isEnabled());
    const auto [x, y] = offCentreStar();
    clickImage(canvas("leftPreview"), x, y);
    EXPECT_EQ(model().viewport(), PreviewZoom::detail);
    settle();
    click("Lectura local");
    // The click goes to the right panel only, yet the marker has to appear in both, because the
    // same spot is measured in each exposure.
    clickImage(canvas("rightPreview"), x, y);
    settle();
    ASSERT_TRUE(model().previews() && model().previews()->readout);
    const auto& readout = *model().previews()->readout;
    EXPECT_EQ(readout.samples, 441);
    for (const auto* name : {"leftPreview", "rightPreview"}) {
        SCOPED_TRACE(name);
        const auto marker = canvas(name)->marker();
        ASSERT_TRUE(marker);
        // Mouse clicks land on whole screen pixels, so the marker may miss the star's exact place
        // by up to two image pixels, which is 2 / 512 of the width.
        EXPECT_NEAR(marker->first, x, 2.0 / 512);
        EXPECT_NEAR(marker->second, y, 2.0 / 384);
    }
    const QString numbers = labelText(page(), "readoutNumbers");
    EXPECT_TRUE(numbers.startsWith("441 px · larga ")) << numbers.toStdString();
    // Away from the core the long exposure carries the zone.
    EXPECT_LT(readout.shortPercent, 5);
    // asprintf writes a decimal point whatever the locale, while the page uses the Spanish comma:
    // 2.5 must read "corta 2,5 %".
    EXPECT_TRUE(numbers.contains(QString::asprintf("corta %.1f %%", readout.shortPercent).replace('.', ',')))
        << numbers.toStdString();

    // The close framing draws hard pixels, the others smooth them.
    EXPECT_FALSE(canvas("leftPreview")->sharp());
    choose(find<SegmentedPicker>("framing"), "Núcleo");
    settle();
    EXPECT_TRUE(canvas("leftPreview")->sharp() && canvas("rightPreview")->sharp());
}

TEST_F(HDRScreen, HaloReviewComparisonAndContributions) {
    loadMasters(true);
    auto* views = find<SegmentedPicker>("rightView");
    EXPECT_EQ(views->choices().size(), 6U);
    EXPECT_EQ(views->width(), 370);
    choose(views, "Aportes");
    settle();
    EXPECT_EQ(model().previewMode(), PreviewMode::contributions);
    auto* legend = find<QWidget>("exposureLegend");
    ASSERT_TRUE(legend);
    QStringList entries;
    for (auto* text : legend->findChildren<QLabel*>()) entries << text->text();
    // The middle exposure has no name of its own and is listed by its length, between the long and
    // the short.
    EXPECT_EQ(entries, (QStringList{"Larga", "100 s", "Corta"}));

    // The pinned reference: offered with the comparison, once the shown preview is current.
    click("Comparar ajustes HDR");
    settle();
    click("Fusión lineal · FITS y TIFF");
    auto* threshold = find<QSlider>("Umbral de fusión");
    threshold->setValue(threshold->value() - 4);
    // The threshold has just moved, so the preview still belongs to the old settings. Pinning now
    // would tie the reference to a picture that does not match it, which is why the button waits
    // for settle().
    EXPECT_FALSE(enabled("Fijar ajuste actual como referencia"));
    settle();
    click("Fijar ajuste actual como referencia");
    settle();
    EXPECT_EQ(model().referenceOptions(), model().options());
    choose(views, "HDR");
    settle();
    EXPECT_TRUE(visibleText(page()).contains("HDR de referencia · compresión 50 % · umbral "));

    // Halo review: the core, the difference and the readout, without the comparison.
    click("Revisar halos");
    EXPECT_EQ(model().viewport(), PreviewZoom::close);
    EXPECT_EQ(model().previewMode(), PreviewMode::difference);
    // The review and the comparison both claim the panels, so entering the one has to switch the
    // other off, even though it was turned on above.
    EXPECT_FALSE(model().compareAdjustment());
    EXPECT_TRUE(view->state().showReadout);
    settle();
    ASSERT_TRUE(model().previews()->readout);
    const QString stars = labelText(page(), "starWidths");
    // The spot under review may or may not hold a star that can be measured, so either the
    // estimate or the hint to click on one is accepted.
    EXPECT_TRUE(stars.startsWith("Diámetro estelar estimado · larga ") ||
                stars == "Haz clic en una estrella aislada para estimar el diámetro en ambas tomas.")
        << stars.toStdString();
    click("Salir de revisión de halos");
    EXPECT_EQ(model().previewMode(), PreviewMode::hdr);
    // Leaving the review returns to the HDR view but keeps the close framing, so the user does not
    // lose the place being looked at.
    EXPECT_EQ(model().viewport(), PreviewZoom::close);
}

TEST_F(HDRScreen, ExportsWaitForACurrentPreviewAndFollowTheKeptExposure) {
    loadMasters();
    click("Fusión lineal · FITS y TIFF");
    auto* threshold = find<QSlider>("Umbral de fusión");
    threshold->setValue(threshold->value() - 3);
    // Straight after a change no preview matches the settings, and the way to the export is
    // closed. The quick preview made by runQueued() is enough to open it again.
    EXPECT_FALSE(enabled("Siguiente · Exportar"));
    EXPECT_EQ(labelText(page(), "footerStatus"), "Actualizando la vista…");
    runQueued();
    ASSERT_FALSE(model().displayed()->precise);
    click("Siguiente · Exportar");
    // The quick preview allows the FITS files, not the TIFF of the view.
    EXPECT_FALSE(enabled("TIFF 16 bits…"));
    EXPECT_TRUE(enabled("FITS lineal…"));
    EXPECT_TRUE(enabled("Guardar FITS con compresión local…"));
    settle();
    EXPECT_TRUE(enabled("TIFF 16 bits…"));
    EXPECT_TRUE(shown("FITS con compresión local"));

    // Keeping the long exposure alone offers its linear FITS and the TIFF.
    click("Atrás · Ajustar HDR");
    click("Conservar solo la exposición larga");
    EXPECT_EQ(model().options().preserveLong, true);
    // With one exposure kept there is nothing to blend, so the threshold is locked, and the blend
    // check and the suggested view are withdrawn with it.
    EXPECT_FALSE(find<QSlider>("Umbral de fusión")->isEnabled());
    EXPECT_FALSE(shown("Comprobar zona de mezcla"));
    EXPECT_FALSE(enabled("Vista HDR sugerida"));
    settle();
    click("Siguiente · Exportar");
    EXPECT_TRUE(shown("Guardar FITS lineal…"));
    EXPECT_FALSE(shown("FITS lineal…"));
    EXPECT_FALSE(shown("Guardar FITS con compresión local…"));
    EXPECT_FALSE(shown("FITS con compresión local"));
    EXPECT_EQ(page()->findChild<QComboBox*>("lookPicker")->currentText(), "FITS lineal");
    click("Atrás · Ajustar HDR");
    click("Conservar solo la exposición larga");
    // The option has three states. Turning it off has to clear it rather than store false, or the
    // options would no longer equal those of a user who never touched the button.
    EXPECT_FALSE(model().options().preserveLong.has_value());  // unset, not false
}

TEST_F(HDRScreen, AMasterThatCannotBeUsedIsReportedAndKeepsTheSettings) {
    loadMasters();
    click("Fusión lineal · FITS y TIFF");
    auto* threshold = find<QSlider>("Umbral de fusión");
    threshold->setValue(threshold->value() - 7);
    auto* brightness = find<QSlider>("Brillo general");
    brightness->setValue(brightness->value() + 100);
    settle();
    // Remembered in order to show that a failed load changes none of the user's work: options,
    // stretch and tone have to come through it unchanged.
    const auto options = model().options();
    const auto stretch = model().stretch();
    const auto tone = model().displayTone();

    click("Atrás · Másteres");
    {
        std::ofstream broken(folder / "roto.fits", std::ios::binary);
        broken << "SIMPLE  =                    T / no more than a header";
    }
    EXPECT_TRUE(drop("shortSlot", {folder / "roto.fits"}));
    // Replacing a master ends the session at once, before the new file has been read, since the
    // old fusion no longer belongs to the masters shown.
    EXPECT_FALSE(model().session());
    click("Siguiente · Alinear y fusionar");
    settle();
    EXPECT_EQ(stage(), HDRStage::masters);
    EXPECT_FALSE(view->state().awaitingFusion);
    ASSERT_TRUE(model().message());
    EXPECT_EQ(labelText(page(), "footerMessage").toStdString(), *model().message());
    EXPECT_EQ(model().options(), options);
    EXPECT_EQ(model().stretch(), stretch);
    EXPECT_EQ(model().displayTone(), tone);
    EXPECT_EQ(model().longURL(), longPath());

    // Starting over from single frames forgets the message.
    click("Atrás · Origen");
    // Going back a page does not clear the message; choosing single frames does, because the
    // masters it speaks of are no longer in use.
    EXPECT_TRUE(labelText(page(), "footerMessage").size() > 0);
    click("Tomas individuales");
    EXPECT_EQ(stage(), HDRStage::stack);
    EXPECT_FALSE(model().message());
    EXPECT_TRUE(view->stackingView());
}

TEST_F(HDRScreen, ToneControlsWriteWhatTheyShow) {
    loadMasters();
    auto* compression = find<QSlider>("Compresión del núcleo");
    ASSERT_TRUE(compression && compression->isEnabled());
    compression->setValue(60);
    EXPECT_EQ(model().options().coreCompression, 60);
    compression->setValue(50);  // the usual amount stays unset
    EXPECT_FALSE(model().options().coreCompression.has_value());
    EXPECT_TRUE(shown("Compresión del núcleo · 50 %"));

    auto* channels = find("Estirar canales RGB por separado");
    ASSERT_TRUE(channels && channels->isEnabled());
    click("Estirar canales RGB por separado");
    EXPECT_EQ(model().displayTone().unlinkedChannels, true);
    click("Estirar canales RGB por separado");
    // Switching this off leaves an explicit false, unlike the compression above, which becomes
    // unset at its usual amount. Comparisons between settings depend on that difference.
    EXPECT_EQ(model().displayTone().unlinkedChannels, false);

    // The TIFF look shows its own tone; the compression belongs to the compressed FITS.
    chooseLook(page(), HDRPreviewLook::tiff);
    EXPECT_FALSE(shown("Compresión del núcleo"));
    click("Proteger altas luces");
    EXPECT_EQ(model().displayTone().protectHighlights, false);  // false, not unset
    auto* brightness = find<QSlider>("Brillo del núcleo");
    auto* softness = find<QSlider>("Suavizado de transición");
    brightness->setValue(brightness->maximum());
    EXPECT_EQ(model().displayTone().coreBrightness, 100);
    // At full core brightness there is no transition left to soften, so the softness is locked.
    // One slider step lower is 95, since this slider moves in fives, and the softness is available
    // again.
    EXPECT_FALSE(softness->isEnabled());
    brightness->setValue(brightness->maximum() - 1);
    EXPECT_EQ(model().displayTone().coreBrightness, 95);
    EXPECT_TRUE(softness->isEnabled());
    auto* midtones = find<QSlider>("Tonos medios");
    midtones->setValue(midtones->minimum());
    EXPECT_EQ(model().displayTone().midtones, -80);
    EXPECT_TRUE(shown("Tonos medios · -80"));

    // Another view on the right keeps the export's tone but not the shared one.
    choose(find<SegmentedPicker>("rightView"), "Máscara");
    settle();
    EXPECT_FALSE(find("Proteger altas luces")->isEnabled());
    EXPECT_FALSE(brightness->isEnabled());
    EXPECT_TRUE(midtones->isEnabled());
    EXPECT_TRUE(find<QSlider>("Brillo general")->isEnabled());
}

// The sheet wants 955 by 575 and leaves 32 pixels of the window free in each direction, width and
// height being limited separately. A window of 987 by 607 just fits it; 920 by 500 gives 888 by
// 468; at 10 by 10 the result would be negative and is held at zero.
TEST(SuggestedSheet, KeepsItsSizeWhereTheWindowLeavesRoomAndGivesWayWhereItDoesNot) {
    const struct {
        QSize window;
        QSize sheet;
    } cases[] = {
        {{1120, 865}, {955, 575}},  // room to spare
        {{987, 607}, {955, 575}},   // just room, with the margins
        {{920, 680}, {888, 575}},   // the smallest window: narrower
        {{920, 500}, {888, 468}},   // narrower and lower
        {{10, 10}, {0, 0}},         // nothing left, never a negative size
    };
    for (const auto& each : cases)
        EXPECT_EQ(SuggestedHDRPreviewSheet::sizeWithin(each.window), each.sheet)
            << each.window.width() << "×" << each.window.height();
}

}  // namespace
}  // namespace tarvo

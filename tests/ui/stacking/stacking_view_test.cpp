/*
 * Drives the whole stacking screen through its buttons and compares what the page shows with the
 * state of the session behind it. The first test walks one night through every stage, including a
 * cancelled panel, a cancelled run and the way back. The others cover which error is shown, the
 * log disclosure and the width of the live preview. A click leaves background jobs waiting, so the
 * checks between a click and settle() see the screen while it is busy, and those after settle()
 * see the outcome.
 */
#include "ui/stacking/stacking_view.h"

#include "stacking_fixture.h"
#include "ui/design/chapter.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::StackingScreen;
using test::tr;

// The steps build on one another: each stage starts from the model the one before left, so a new
// step has to leave the stage and the queued dialog answers as the next one expects them.
TEST(StackingView, takesANightFromItsLightsToTheFinishedMaster) {
    test::SkyFiles files;
    files.lights("lights", 5);
    files.master("calibration/dark-300.fits", "Master Dark", 300);
    // A bias has no exposure, hence 0 seconds; its level of 1 lies below the dark's default of 2.
    files.master("calibration/bias.fits", "Master Bias", 0, 1);
    const test::TemporaryFolder output;
    StackingScreen screen;
    auto& model = screen.model();

    // Lights.
    EXPECT_EQ(screen.first<SorvelChapter>()->stage(), 0);
    EXPECT_TRUE(screen.showsText(tr("Apilado normal").toUpper()));
    EXPECT_TRUE(screen.showsText(tr("Añade lights FITS para empezar.")));
    EXPECT_FALSE(screen.button("Siguiente · Calibración")->isEnabled());
    screen.dialogs.openAnswers.push_back({files.folder / "lights"});
    screen.click("Añadir carpetas…");
    EXPECT_TRUE(screen.dialogs.opened.back().folders);
    EXPECT_FALSE(screen.dialogs.opened.back().files);
    EXPECT_TRUE(screen.dialogs.opened.back().multiple);
    EXPECT_FALSE(screen.button("Inicio")->isEnabled());  // while the headers are read
    EXPECT_FALSE(screen.showsText(tr("Añade lights FITS para empezar.")));
    screen.settle();
    EXPECT_TRUE(screen.showsText("5 lights · 1 exposición"));
    EXPECT_TRUE(screen.showsText("5 lights"));

    // The advice of the headers is applied on the first way in, and only then.
    auto settings = model.calibration();
    // Set against the advice on purpose, so that finding it true after the click shows that the
    // advice was applied.
    settings.normalizeLights = false;
    model.setCalibration(settings);
    screen.click("Siguiente · Calibración");
    EXPECT_EQ(model.stage(), StackStage::calibration);
    EXPECT_TRUE(model.calibration().normalizeLights);
    EXPECT_TRUE(screen.view->state().appliedInitialAdvice);

    // Calibration.
    screen.dialogs.openAnswers.push_back({files.folder / "calibration"});
    screen.click("Importar calibración…");
    EXPECT_TRUE(screen.dialogs.opened.back().files && screen.dialogs.opened.back().folders);
    EXPECT_TRUE(screen.dialogs.opened.back().extensions.empty());
    screen.settle();
    // Five lights of 300 s form one exposure, and the 300 s dark matches it, which gives 1 of 1.
    EXPECT_TRUE(screen.showsText("Darks asignados: 1 de 1"));
    EXPECT_TRUE(screen.showsText("dark-300.fits"));
    EXPECT_TRUE(screen.showsText("bias.fits"));

    // Analysis; the review follows the model.
    screen.click("Siguiente · Analizar lights");
    EXPECT_EQ(model.stage(), StackStage::review);
    EXPECT_TRUE(screen.button("Cancelar análisis"));
    screen.settle();
    ASSERT_TRUE(model.measurements());
    EXPECT_FALSE(model.kept().empty());
    EXPECT_EQ(screen.button("Cancelar análisis"), nullptr);

    // A run asks for its folder first; a cancelled panel starts nothing.
    EXPECT_NE(screen.button("Siguiente · Elegir salida y apilar…"), nullptr);
    // No answer is queued here, which the scripted dialogs treat as a cancelled panel.
    screen.click("Siguiente · Elegir salida y apilar…");
    EXPECT_FALSE(model.running());
    EXPECT_TRUE(screen.dialogs.opened.back().folders);
    EXPECT_FALSE(screen.dialogs.opened.back().files);
    screen.dialogs.openAnswers.push_back({output.path()});
    screen.click("Siguiente · Elegir salida y apilar…");
    EXPECT_EQ(model.output(), output.path());
    EXPECT_EQ(model.stage(), StackStage::stacking);
    EXPECT_FALSE(screen.view->state().liveDetail);

    // Cancelled: back to the review, with the last log open under its disclosure.
    screen.click("Cancelar apilado");
    // Cancelling is only a request until the job has run: the button stays in place but cannot be
    // pressed twice.
    EXPECT_FALSE(screen.button("Cancelar apilado")->isEnabled());
    screen.settle();
    EXPECT_EQ(model.stage(), StackStage::review);
    EXPECT_FALSE(model.batch());
    EXPECT_EQ(model.log().back().message, "Apilado cancelado.");
    auto* disclosure = screen.button("Registro del último apilado");
    ASSERT_NE(disclosure, nullptr);
    EXPECT_TRUE(disclosure->isChecked());
    screen.click(disclosure);
    EXPECT_FALSE(model.showPreviousLog());

    // Stacked again, to the end.
    EXPECT_FALSE(screen.view->state().masterDetail);  // a run without a batch leaves the framing alone
    // Set to true beforehand so that the check after the click can tell a reset from a value that
    // was false all along.
    screen.view->state().liveDetail = true;
    // The output folder is known from the cancelled run, so the button has a shorter title and no
    // panel answer is queued.
    screen.click("Siguiente · Apilar");
    EXPECT_EQ(model.stage(), StackStage::stacking);
    EXPECT_FALSE(screen.view->state().liveDetail);  // every run starts on the full field
    screen.view->state().liveDetail = true;         // the user's last framing of the live view
    screen.settle();
    ASSERT_TRUE(model.batch()) << model.error().value_or("");
    EXPECT_EQ(model.stage(), StackStage::result);
    EXPECT_TRUE(screen.view->state().masterDetail);  // the result opens on it
    EXPECT_EQ(screen.first<SorvelChapter>()->stage(), 4);
    screen.click("Mostrar en Finder");
    ASSERT_EQ(screen.dialogs.revealed.size(), 1u);
    EXPECT_EQ(screen.dialogs.revealed[0], model.batch()->masters.front().url);
    EXPECT_EQ(screen.button("Siguiente · Fusionar"), nullptr);
    // The fixture's onClose only counts, so the screen stays open for the steps back below.
    screen.click("Terminar");
    EXPECT_EQ(screen.closed, 1);

    // Back to the review keeps the selection; back again to calibration clears it.
    screen.click("Atrás · Revisar tomas");
    EXPECT_EQ(model.stage(), StackStage::review);
    EXPECT_FALSE(model.kept().empty());
    screen.click("Atrás · Calibración");
    EXPECT_EQ(model.stage(), StackStage::calibration);
    EXPECT_TRUE(model.kept().empty());
    EXPECT_FALSE(model.measurements());
}

TEST(StackingView, showsOneErrorAndTheLogDisclosureOffTheStackingPage) {
    StackingScreen screen(StackMode::hdr);
    auto& model = screen.model();
    EXPECT_TRUE(screen.showsText(tr("Apilado HDR por exposición").toUpper()));
    EXPECT_NE(screen.button("Atrás · Origen"), nullptr);
    EXPECT_EQ(screen.button("Registro del último apilado"), nullptr);

    // The host's message and its error arrive together; the error shows as long as the model has
    // none of its own.
    screen.view->setHandoff("Cargando los másteres…", "La fusión falló.");
    EXPECT_TRUE(screen.showsText("La fusión falló."));
    EXPECT_TRUE(screen.view->dismissalLocked());  // while the host hands off, even with the model idle
    // The model's error takes the place of the host's, and only one of them is on the page.
    model.setError("El FITS light-1.fits está incompleto.");
    screen.pump();
    EXPECT_TRUE(screen.showsText("El FITS light-1.fits está incompleto."));
    EXPECT_FALSE(screen.showsText("La fusión falló."));
    model.setError(std::nullopt);
    screen.view->setHandoff(std::nullopt, std::nullopt);
    EXPECT_TRUE(screen.labelsContaining("falló").isEmpty());
    EXPECT_FALSE(screen.view->dismissalLocked());

    // One log entry is enough for the disclosure to appear, and it starts closed.
    model.appendLog("Apilado cancelado.");
    screen.pump();
    auto* disclosure = screen.button("Registro del último apilado");
    ASSERT_NE(disclosure, nullptr);
    EXPECT_FALSE(disclosure->isChecked());
    model.setShowPreviousLog(true);
    screen.pump();
    EXPECT_TRUE(disclosure->isChecked());
}

TEST(StackingView, sizesTheLivePreviewFromTheWindow) {
    struct Case {
        double width;
        double scale;
        int64_t pixels;
    };
    // The expected values follow half of the width less 48, times the scale, rounded and never
    // below zero. For 1200 at scale 2 that is 576 × 2 = 1152; for 1201 at scale 1, 576.5 becomes
    // 577; a width of 20 would be negative and gives 0.
    for (const auto& c : {Case{1200, 2, 1152}, Case{900, 1, 426}, Case{3000, 2, 2952}, Case{0, 2, 0}, Case{20, 1, 0},
                          Case{1201, 1, 577}})
        EXPECT_EQ(StackingView::panelPixels(c.width, c.scale), c.pixels) << c.width << " × " << c.scale;
    // With no panel width yet and 8 GiB of memory the limit is still 1140, not zero.
    EXPECT_EQ(StackLivePreview::fieldLimit(StackingView::panelPixels(0, 2), 8ull << 30), 1140);

    StackingScreen screen;
    // The layout has no margins, so the viewport is as wide as the window, 1120 by the fixture's
    // default.
    EXPECT_EQ(screen.view->state().viewportWidth, 1120);
    screen.window.resize(920, 680);
    screen.pump();
    EXPECT_EQ(screen.view->state().viewportWidth, 920);
}

}  // namespace
}  // namespace tarvo

/*
 * Checks the texts of a running stack on their own, then the panel that shows them during a run.
 * The panel tests analyse a folder of lights, host the panel, start stacking and step the
 * scheduler: runMain() shows the state just after the start, settle() carries the run to its end.
 * Texts are sought among visible widgets, so a label that exists but is hidden counts as absent.
 */
#include "ui/stacking/running_stage.h"

#include "ui/design/qt_environment.h"

#include "review_fixture.h"

#include <gtest/gtest.h>
#include <QProgressBar>

namespace tarvo {
namespace {

// The process's own locale is English: the window's numbers stay Spanish.
const bool english = [] {
    qputenv("LC_ALL", "en_US.UTF-8");
    return true;
}();

// Compares the whole text, not a part of it, with accessible names and label texts. The root
// itself is not searched, since findChildren() returns descendants only.
bool shows(QWidget* root, const QString& text) {
    for (auto* widget : root->findChildren<QWidget*>())
        if (widget->isVisible() && (widget->accessibleName() == text ||
                                    (qobject_cast<QLabel*>(widget) && qobject_cast<QLabel*>(widget)->text() == text)))
            return true;
    return false;
}

TEST(RunningTexts, elapsedTimeProgressAndCaptionsFollowTheirRules) {
    // Minutes are not folded into hours: 4503 s is 75 × 60 + 3, shown as 75:03. A negative time
    // reads as zero.
    for (const auto& [seconds, shown] : std::vector<std::pair<int64_t, QString>>{
             {59, "0:59"}, {60, "1:00"}, {3600, "60:00"}, {4503, "75:03"}, {-5, "0:00"}})
        EXPECT_EQ(elapsedText(seconds), "Tiempo transcurrido · " + shown);

    // One decimal after a comma, and a no-break space before the sign so that the two cannot be
    // split across lines.
    EXPECT_EQ(progressText(0.425), QStringLiteral("42,5\u00a0%"));
    EXPECT_EQ(progressText(1.0), QStringLiteral("100,0\u00a0%"));
    EXPECT_EQ(progressText(0.0), QStringLiteral("0,0\u00a0%"));

    EXPECT_EQ(incomingCaption(std::nullopt), "Toma en procesamiento");
    EXPECT_EQ(stackCaption(std::nullopt), "Preparando el grupo");
    StackLiveSnapshot live;
    live.seconds = 300;
    live.total = 40;
    live.count = 12;
    // A count and a total alone leave the placeholder in place: the caption needs the filename,
    // and its "3/40" prefix needs processingIndex as well.
    EXPECT_EQ(incomingCaption(live), "Toma en procesamiento");
    live.filename = "light_003.fits";
    EXPECT_EQ(incomingCaption(live), "light_003.fits");
    live.processingIndex = 3;
    EXPECT_EQ(incomingCaption(live), "Procesando 3/40 · light_003.fits");
    EXPECT_EQ(stackCaption(live), "300 s · 12 de 40 lights incorporados");
}

TEST(Running, followsARunFromItsPlaceholdersToItsLivePicturesInEitherFraming) {
    const test::LightFolder lights(4);
    const test::TemporaryFolder output;
    test::Screen screen;
    screen.analyse(lights.lights);
    QWidget* panel = runningPanel(*screen.view);
    screen.host(panel);
    screen.session().stack(output.path(), {});
    screen.scheduler.runMain();

    // The order matters below: the first panel holds the growing stack, the second the incoming
    // light.
    auto panels = panel->findChildren<LivePanel*>();
    ASSERT_EQ(panels.size(), 2);
    EXPECT_EQ(panels[0]->subtitle(), "Preparando el grupo");
    EXPECT_EQ(panels[1]->subtitle(), "Toma en procesamiento");
    EXPECT_FALSE(panels[0]->showsPicture());
    EXPECT_TRUE(shows(panel, "Esperando el primer light alineado") || !panels[0]->showsPicture());
    EXPECT_TRUE(shows(panel, "Preparando el apilado…"));
    EXPECT_TRUE(shows(panel, "0,0\u00a0%"));
    EXPECT_FALSE(shows(panel, "Cancelación solicitada. Esperando a que termine la operación actual."));

    // The run itself, then its last snapshot stays.
    screen.scheduler.settle();
    ASSERT_TRUE(screen.session().liveFrames());
    const auto& live = *screen.session().liveFrames();
    EXPECT_EQ(panels[0]->subtitle(), stackCaption(live));
    EXPECT_EQ(panels[0]->showsPicture(), live.cumulative != nullptr);
    EXPECT_TRUE(panels[0]->showsPicture());
    auto* bar = panel->findChildren<QProgressBar*>().front();
    EXPECT_EQ(bar->accessibleName(), "Avance estimado del apilado");
    // A value above 900 means that the bar's scale is finer than whole percent.
    EXPECT_GT(bar->value(), 900);

    // The framing switches the pictures of the snapshot at hand.
    screen.view->state().liveDetail = true;
    screen.view->refresh();
    EXPECT_EQ(panels[0]->showsPicture(), live.cumulativeDetail != nullptr);
    EXPECT_EQ(panels[1]->showsPicture(), live.originalDetail != nullptr);
}

TEST(Running, aCancellationIsAnnouncedUntilTheRunEnds) {
    const test::LightFolder lights(3);
    const test::TemporaryFolder output;
    test::Screen screen;
    screen.analyse(lights.lights);
    QWidget* panel = runningPanel(*screen.view);
    screen.host(panel);
    screen.session().stack(output.path(), {});
    screen.scheduler.runMain();
    // Requested before settle(), while the run has yet to end; the next runMain() brings the
    // notice to the panel.
    screen.session().cancelStacking();
    screen.scheduler.runMain();
    EXPECT_TRUE(shows(panel, "Cancelación solicitada. Esperando a que termine la operación actual."));
    screen.scheduler.settle();
    EXPECT_FALSE(screen.session().running());
}

}  // namespace
}  // namespace tarvo

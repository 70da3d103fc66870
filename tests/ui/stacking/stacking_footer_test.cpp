/*
 * Checks the footer of the stacking screen by clicking its buttons and reading back which are
 * enabled, shown or absent. One run goes from two exposures through calibration and review to a
 * batch of two masters, which is then handed to the host. The other stays on the first page, where
 * a single exposure is not enough for an HDR. Answers for the folder panels are queued before the
 * click that opens them, and a direct change to the model needs pump() before the page is read.
 */
#include "ui/stacking/stacking_footer.h"

#include "stacking_fixture.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::StackingScreen;
using test::tr;

// Drives a screen from its lights to a finished run over the lights in `folders`.
void stackAll(StackingScreen& screen, std::vector<std::filesystem::path> folders, const std::filesystem::path& output) {
    screen.dialogs.openAnswers.push_back(std::move(folders));
    screen.click("Añadir carpetas…");
    screen.settle();
    screen.pressReturn();  // the next step is the window's default action
    ASSERT_EQ(screen.model().stage(), StackStage::calibration);
    screen.pressReturn();
    screen.settle();
    ASSERT_EQ(screen.model().stage(), StackStage::review)
        << screen.model().error().value_or("") << screen.model().log().size();

    // Without a kept light in every exposure the run cannot start, and the page
    // says which group has none.
    const auto kept = screen.model().kept();
    // The selection was copied above, so the run can go on with the same lights once it is put
    // back.
    screen.model().setKept({});
    screen.pump();
    std::string groups;
    // Two exposures give two labels joined by a comma, in the order of the model's groups.
    for (const auto& group : screen.model().groups()) groups += (groups.empty() ? "" : ", ") + group.label();
    const QString blocked = QString::fromStdString("Marca al menos un light de " + groups + ".");
    EXPECT_TRUE(screen.showsText(blocked)) << blocked.toStdString();
    EXPECT_FALSE(screen.button("Siguiente · Elegir salida y apilar…")->isEnabled());
    screen.model().setKept(kept);
    screen.pump();
    EXPECT_FALSE(screen.showsText(blocked));

    screen.dialogs.openAnswers.push_back({output});
    screen.click("Siguiente · Elegir salida y apilar…");
    screen.settle();
    ASSERT_TRUE(screen.model().batch()) << screen.model().error().value_or("");
}

TEST(StackingFooter, handsAnHDRRunOfTwoMastersOnWhileTheHostIsNotBusy) {
    test::SkyFiles files;
    files.lights("lights/long", 3, 300);
    files.lights("lights/short", 3, 30);
    const test::TemporaryFolder output;
    StackingScreen screen(StackMode::hdr);
    stackAll(screen, {files.folder / "lights/long", files.folder / "lights/short"}, output.path());
    // A failed ASSERT inside stackAll returns only from stackAll, so the test has to stop itself
    // before it reads a batch that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(screen.model().batch()->masters.size(), 2u);
    EXPECT_EQ(screen.button("Terminar"), nullptr);

    screen.view->setHandoff("Cargando los másteres…", std::nullopt);
    EXPECT_TRUE(screen.showsText("Cargando los másteres…"));
    EXPECT_FALSE(screen.button("Siguiente · Fusionar")->isEnabled());
    EXPECT_FALSE(screen.button("Atrás · Revisar tomas")->isEnabled());
    EXPECT_TRUE(screen.button("Mostrar en Finder")->isEnabled());
    screen.view->setHandoff(std::nullopt, std::nullopt);
    EXPECT_FALSE(screen.showsText("Cargando los másteres…"));
    screen.click("Siguiente · Fusionar");
    // The braces make one element of value 2: a single hand-off of two masters.
    EXPECT_EQ(screen.fused, std::vector<size_t>{2});
    EXPECT_EQ(screen.closed, 0);
}

TEST(StackingFooter, offersOnlyToFinishAnHDRRunOfOneMaster) {
    test::SkyFiles files;
    files.lights("lights/long", 3, 300);
    files.lights("lights/short", 3, 30);
    const test::TemporaryFolder output;
    StackingScreen screen(StackMode::hdr);
    screen.dialogs.openAnswers.push_back({files.folder / "lights/long", files.folder / "lights/short"});
    screen.click("Añadir carpetas…");
    screen.settle();
    ASSERT_EQ(screen.model().groups().size(), 2u);
    // This is a copy; the session changes only when it goes back through setGroups().
    auto groups = screen.model().groups();
    groups.pop_back();  // one exposure left: the model asks for another
    screen.model().setGroups(groups);
    screen.pump();
    EXPECT_TRUE(screen.showsText(tr("Añade lights de otro tiempo de exposición para crear un HDR.")));
    EXPECT_FALSE(screen.button("Siguiente · Calibración")->isEnabled());
    EXPECT_TRUE(screen.button("Atrás · Origen")->isEnabled());
    // The first page has no step before it, so going back ends in onClose.
    screen.click("Atrás · Origen");
    EXPECT_EQ(screen.closed, 1);
}

}  // namespace
}  // namespace tarvo

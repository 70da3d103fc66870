#include "ui/stacking/lights_stage.h"

#include "stacking_fixture.h"
#include "ui/design/controls.h"

#include <gtest/gtest.h>
#include <QLineEdit>

namespace tarvo {
namespace {

using test::StackingScreen;
using test::tr;

// Lights of two nights: three without a filter, two declaring Ha.
struct TwoNights {
    test::SkyFiles files;
    TwoNights() {
        for (int k = 0; k < 3; ++k) files.light("lights/a-" + std::to_string(k) + ".fits", k);
        for (int k = 0; k < 2; ++k)
            files.light("lights/b-" + std::to_string(k) + ".fits", k + 3, 300, {{"FILTER", "'Ha'"}}, "2024-03-07");
    }
};

TEST(LightsStage, asksForLightsAndShowsTheEmptyStateOfEachMode) {
    for (const auto mode : {StackMode::normal, StackMode::hdr}) {
        StackingScreen screen(mode);
        auto* placeholder = screen.first<SorvelImagePlaceholder>();
        ASSERT_NE(placeholder, nullptr);
        EXPECT_TRUE(placeholder->isVisibleTo(&screen.window));
        EXPECT_TRUE(screen.labelsContaining(tr("Sesiones")).isEmpty());

        // Files are restricted to the image types; a cancelled panel changes nothing.
        screen.click("Añadir lights…");
        const auto& request = screen.dialogs.opened.back();
        EXPECT_TRUE(request.files && !request.folders && request.multiple);
        EXPECT_EQ(request.extensions, screen.view->fitsTypes());
        EXPECT_TRUE(std::ranges::is_sorted(request.extensions));
        EXPECT_NE(std::ranges::find(request.extensions, "fits"), request.extensions.end());
        EXPECT_FALSE(screen.model().readingHeaders());
        EXPECT_EQ(screen.dialogs.opened.back().title, localizedKey("Selecciona los lights FITS"));
    }
}

TEST(LightsStage, groupsTheLightsAndNamesEachNightsFilterWhileTheUserTypes) {
    TwoNights nights;
    StackingScreen screen;
    auto& model = screen.model();
    screen.dialogs.openAnswers.push_back({nights.files.folder / "lights"});
    screen.click("Añadir carpetas…");
    EXPECT_TRUE(screen.dialogs.opened.back().extensions.empty());  // the model picks the images of a folder
    screen.settle();
    EXPECT_TRUE(screen.showsText("5 lights · 2 exposiciones"));
    EXPECT_TRUE(screen.showsText("300 s · Ha"));
    EXPECT_TRUE(screen.showsText("3 lights"));
    EXPECT_TRUE(screen.showsText("Noche del 05/03/2024"));
    EXPECT_NE(screen.find(tr("Quitar grupo de ") + "300 s · Ha"), nullptr);
    ASSERT_EQ(model.calibration().sessions.size(), 2u);
    EXPECT_EQ(lightCount(model, model.calibration().sessions[0].id), 3);
    EXPECT_EQ(lightCount(model, "sin|sesión"), 0);

    // Naming the first night's filter "ha " joins its lights to the Ha group;
    // the field keeps its focus and caret through every regrouping.
    QLineEdit* field = nullptr;
    for (auto* each : screen.page()->findChildren<QLineEdit*>())
        if (each->isVisibleTo(&screen.window) && each->text().isEmpty()) field = each;
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), tr("Sin nombre"));
    field->setFocus();
    QTest::keyClicks(field, "ha ");
    screen.pump();
    EXPECT_EQ(model.calibration().sessions[0].filter, "ha ");
    ASSERT_EQ(model.groups().size(), 1u);
    EXPECT_EQ(model.groups()[0].lights.size(), 5u);
    EXPECT_TRUE(screen.showsText("5 lights · 1 exposición"));
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), "ha ");
    EXPECT_EQ(field->cursorPosition(), 3);
    QTest::keyClick(field, Qt::Key_Left);
    QTest::keyClick(field, Qt::Key_Backspace);  // "h " is a filter of its own again
    screen.pump();
    EXPECT_EQ(model.groups().size(), 2u);
    EXPECT_EQ(field->cursorPosition(), 1);
    EXPECT_TRUE(field->hasFocus());

    // Removing a group drops its night; removing the last returns to the empty state.
    screen.click(screen.find(tr("Quitar grupo de ") + "300 s · Ha"));
    screen.pump();
    ASSERT_EQ(model.groups().size(), 1u);
    EXPECT_EQ(model.calibration().sessions.size(), 1u);
    EXPECT_TRUE(screen.showsText("3 lights · 1 exposición"));
    screen.click("Quitar grupo");
    screen.pump();
    EXPECT_TRUE(model.groups().empty());
    EXPECT_TRUE(screen.first<SorvelImagePlaceholder>()->isVisibleTo(&screen.window));
    EXPECT_FALSE(screen.button("Siguiente · Calibración")->isEnabled());
}

TEST(LightsStage, readsTheRealColourLightsOfOneNight) {
    TARVO_REQUIRE_SAMPLES(samples);
    StackingScreen screen;
    screen.dialogs.openAnswers.push_back({samples / "m27"});
    screen.click("Añadir carpetas…");
    screen.settle();
    EXPECT_FALSE(screen.model().error()) << *screen.model().error();
    EXPECT_TRUE(screen.showsText("6 lights · 1 exposición"));
    EXPECT_TRUE(screen.button("Siguiente · Calibración")->isEnabled());
    // A lone light reads in the singular in its row, never in the summary's plural form.
    auto groups = screen.model().groups();
    groups[0].lights.resize(1);
    screen.model().setGroups(groups);
    screen.pump();
    EXPECT_TRUE(screen.showsText("1 light"));
    EXPECT_TRUE(screen.showsText("1 lights · 1 exposición"));
}

}  // namespace
}  // namespace tarvo

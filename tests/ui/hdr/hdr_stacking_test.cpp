// The HDR screen's own stacking stage: single lights of two exposures are
// stacked by the embedded stacking screen and handed on to the fusion.

#include "hdr_screen.h"

#include "support/fits_fixtures.h"
#include "ui/stacking/stacking_view.h"

#include "../design/qt_environment.h"

#include <fmt/format.h>

namespace tarvo {
namespace {

using test::HDRScreen;
namespace fs = std::filesystem;

// Mono lights of the saturating field, with the camera's clipping level declared.
void writeLights(const fs::path& folder) {
    const test::SimulatedSky sky{test::hdrSky(320, 240, 3)};
    const test::FramePose poses[] = {{}, {.dx = 3.2, .dy = -1.7}, {.dx = -2.4, .dy = 2.9}, {.dx = 1.1, .dy = 3.6}};
    for (int k = 0; k < 4; ++k) {
        const auto light = [&](test::ExposureOptions options, float saturation, const std::string& name) {
            auto image = test::simulatedExposure(sky, options).image;
            image.cards.push_back(test::headerCard("SATURATE", fmt::format("{}", saturation)));
            image.cards.push_back(test::headerCard("DATE-OBS", "'2024-03-05T22:00:00'"));
            image.quality.reset();
            test::writeFloatFITS(folder / name, image);
        };
        light({.exposure = 300,
               .clip = test::longClip,
               .noiseSeed = static_cast<uint64_t>(10 + k),
               .pose = poses[k],
               .channels = 1},
              test::longClip, fmt::format("long_{}.fits", k));
        light({.exposure = 30,
               .divisor = 10,
               .pedestal = 200,
               .clip = 65000,
               .noiseScale = 0.3,
               .noiseSeed = static_cast<uint64_t>(20 + k),
               .pose = poses[(k + 1) % 4],
               .channels = 1},
              65000, fmt::format("short_{}.fits", k));
    }
}

TEST_F(HDRScreen, SingleLightsOfTwoExposuresAreStackedAndOpenTheAdjustment) {
    const auto lights = folder / "lights";
    fs::create_directory(lights);
    writeLights(lights);
    const test::TemporaryFolder output;

    // Its back button always returns to the source choice.
    click("Tomas individuales");
    ASSERT_EQ(stage(), HDRStage::stack);
    click("Atrás · Origen", view->stackingView());
    EXPECT_EQ(stage(), HDRStage::source);
    settle();
    click("Tomas individuales");
    auto* stacking = view->stackingView();
    ASSERT_TRUE(stacking);
    // The stacking screen turns its pages when its model's notice arrives.
    const auto step = [&](const char* button) {
        click(button, stacking);
        settle();
    };
    dialogs.openAnswers.push_back({lights});
    step("Añadir carpetas…");
    step("Siguiente · Calibración");
    step("Siguiente · Analizar lights");
    dialogs.openAnswers.push_back({output.path()});
    step("Siguiente · Elegir salida y apilar…");
    ASSERT_TRUE(stacking->session().batch()) << stacking->session().error().value_or("");
    ASSERT_EQ(stacking->session().batch()->masters.size(), 2U);
    const auto longMaster = stacking->session().batch()->masters[0].url;

    click("Siguiente · Fusionar", stacking);
    EXPECT_TRUE(model().busy());
    EXPECT_TRUE(view->state().awaitingFusion);
    scheduler.runMain();  // the notice of the load's start, which the stacking screen shows
    ASSERT_TRUE(model().busy());
    EXPECT_EQ(stacking->handoffStatus(), model().busy());
    EXPECT_EQ(stage(), HDRStage::stack);
    settle();
    ASSERT_TRUE(model().session()) << model().message().value_or("");
    EXPECT_EQ(stage(), HDRStage::adjust);
    EXPECT_FALSE(view->stackingView());  // the stacking page has gone with its screen
    EXPECT_EQ(model().longURL(), longMaster);
    EXPECT_TRUE(model().session()->exposureAssessment.isRecoverable());
    EXPECT_TRUE(model().displayed());
}

}  // namespace
}  // namespace tarvo

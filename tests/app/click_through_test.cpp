#include "app/application.h"
#include "app/qt_scheduler.h"
#include "app/workflow_picker.h"
#include "app/workflow_window.h"
#include "image/fits.h"
#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/motion_scope.h"
#include "ui/stacking/light_review.h"
#include "ui/stacking/stacking_view.h"

#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"
#include "ui/design/qt_environment.h"

#include "program_window.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSortFilterProxyModel>

#include <filesystem>
#include <memory>
#include <string>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

using Window = test::ProgramWindow;

// A master bias and a master dark of the lights' sensor and exposure.
fs::path writeCalibration(const fs::path& folder, const fs::path& light) {
    const auto header = FITS::read(light, {.detectSaturation = false});
    const auto width = header.width;
    const auto height = header.height;
    fs::create_directories(folder);
    const auto master = [&](const std::string& name, const std::string& type, const std::string& seconds, float level) {
        test::writeFloatFITS(
            folder / name,
            test::planarImage(width, height, 1, std::vector<float>(static_cast<size_t>(width * height), level),
                              {{"IMAGETYP", "'" + type + "'"},
                               {"EXPTIME", seconds},
                               {"BAYERPAT", "'RGGB'"},
                               {"XBINNING", "1"},
                               {"YBINNING", "1"}}));
    };
    master("bias.fits", "Master Bias", "0", 1);
    master("dark-6.fits", "Master Dark", "6", 2);
    return folder;
}

// Clicks through lights and calibration to the analysed review.
void analyse(const Window& w, const fs::path& lights, const fs::path& calibration) {
    w.click("Apilado normal");
    ASSERT_NE(w.shown<StackingView>(), nullptr);
    auto& session = w.session();

    // Lights, through the open panel.
    w.dialogs->openAnswers.push_back({lights});
    w.click("Añadir carpetas…");
    ASSERT_TRUE(w.waitUntil([&] { return !session.readingHeaders(); }));
    EXPECT_EQ(session.totalLights(), 6);
    w.click("Siguiente · Calibración");
    EXPECT_EQ(session.stage(), StackStage::calibration);

    // Calibration, imported from a folder.
    w.dialogs->openAnswers.push_back({calibration});
    w.click("Importar calibración…");
    ASSERT_TRUE(w.waitUntil([&] { return !session.readingHeaders(); }));
    ASSERT_FALSE(session.error()) << *session.error();
    EXPECT_TRUE(session.calibration().bias);
    EXPECT_TRUE(session.groups().front().dark);

    // Analysis, then one light taken out of the selection by its check box.
    w.click("Siguiente · Analizar lights");
    ASSERT_TRUE(w.waitUntil([&] { return session.measurements().has_value() && !session.analysing(); }));
    ASSERT_EQ(session.stage(), StackStage::review);
}

struct Night {
    test::TemporaryFolder work;
    fs::path lights;
    fs::path calibration;
    fs::path output = work / "salida";

    explicit Night(const fs::path& samples)
        : lights(samples / "m27"), calibration(writeCalibration(work / "calibration", lights / "Light_1069.fits")) {
        fs::create_directories(output);
    }
};

TEST(ClickThrough, TakesTheSampleNightFromTheLaunchScreenToItsMasterOnDisk) {
    TARVO_REQUIRE_SAMPLES(samples);
    const Night night(samples);
    const auto& output = night.output;
    Window w;
    analyse(w, night.lights, night.calibration);
    if (::testing::Test::HasFatalFailure()) return;
    auto& session = w.session();

    const auto kept = session.kept().size();
    ASSERT_GE(kept, 3U);
    // The review page comes with the screen's next refresh after the analysis.
    LightReview* review = nullptr;
    ASSERT_TRUE(w.waitUntil([&] { return (review = w.shown<LightReview>()) != nullptr; }, 30));
    int row = 0;
    while (review->sorted()->index(row, LightTable::use).data(Qt::CheckStateRole) != Qt::Checked) ++row;
    ASSERT_TRUE(
        review->sorted()->setData(review->sorted()->index(row, LightTable::use), Qt::Unchecked, Qt::CheckStateRole));
    w.settle();
    EXPECT_EQ(session.kept().size(), kept - 1);

    // A run to the folder chosen, cancelled: nothing of it is left behind.
    w.dialogs->openAnswers.push_back({output});
    w.click("Siguiente · Elegir salida y apilar…");
    if (w.cancelRunOrGoBack()) {
        EXPECT_TRUE(test::folderEntries(output).empty());
    }
    EXPECT_EQ(session.stage(), StackStage::review);

    // Stacked again, to the result.
    w.click("Siguiente · Apilar");
    ASSERT_TRUE(w.waitUntil([&] { return !session.running(); }, 300));
    ASSERT_TRUE(session.batch()) << session.error().value_or("");
    EXPECT_EQ(session.stage(), StackStage::result);
    ASSERT_EQ(session.batch()->masters.size(), 1U);
    const auto master = session.batch()->masters.front().url;
    EXPECT_TRUE(fs::is_regular_file(master));
    EXPECT_TRUE(fs::is_regular_file(master.parent_path() / "Registro.txt"));
    EXPECT_EQ(master.parent_path().parent_path(), output);

    // "Terminar" goes home; the master stays.
    QPointer<StackingView> screen = w.shown<StackingView>();
    w.click("Terminar");
    ASSERT_TRUE(w.waitUntil([&] { return screen.isNull(); }, 10));
    EXPECT_EQ(w.window->picker()->mode(), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(master));
}

TEST(ClickThrough, ClosingTheWindowDuringARunWaitsForItAndLeavesNothingBehind) {
    TARVO_REQUIRE_SAMPLES(samples);
    const Night night(samples);
    Window w;
    analyse(w, night.lights, night.calibration);
    if (::testing::Test::HasFatalFailure()) return;

    w.dialogs->openAnswers.push_back({night.output});
    w.click("Siguiente · Elegir salida y apilar…");
    // Once the run has begun to write, the window is closed and says yes to cancelling.
    ASSERT_TRUE(w.waitUntil([&] { return !test::folderEntries(night.output).empty(); }, 60));
    w.dialogs->alertAnswers = {"close"};
    QPointer<WorkflowWindow> window = w.window;
    // Six small lights may be stacked before the window is closed, or before
    // the cancel lands: then the run's folder stays, whole.
    const bool running = w.session().running();
    EXPECT_TRUE(w.window->close());
    EXPECT_EQ(w.dialogs->alerts.size(), running ? 1U : 0U);
    EXPECT_EQ(w.window->scheduler().runningTasks(), 0);
    const auto left = test::folderEntries(night.output);
    if (!left.empty()) {
        ASSERT_EQ(left.size(), 1U);
        EXPECT_TRUE(fs::is_regular_file(night.output / left.front() / "Registro.txt"));
    }
    ASSERT_TRUE(w.waitUntil([&] { return window.isNull(); }, 10));
}

}  // namespace
}  // namespace tarvo

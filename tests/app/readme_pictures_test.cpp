// The pictures of the README, taken from the real window: a night of real
// lights reviewed and stacked, and a fusion of two simulated masters.
// Run by tools/screenshots, which names the folder; skipped otherwise.

#include "app/application.h"
#include "app/workflow_picker.h"
#include "app/workflow_window.h"
#include "ui/design/motion_scope.h"
#include "ui/hdr/hdr_view.h"
#include "ui/stacking/stacking_view.h"

#include "../hdr/hdr_fixtures.h"
#include "support/files.h"
#include "support/model_doubles.h"
#include "ui/design/qt_environment.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>

#include <cstdlib>
#include <filesystem>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Processes events in slices of up to 20 ms until `done` holds; false once more than 120 s have
// gone by. `done` is asked before the clock is, so a condition that already holds succeeds without
// a single event being run.
template <class Done>
bool pumpUntil(Done done, int milliseconds = 120000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() leaves deleteLater() requests pending when no event loop is running, as
        // in a test body. Sent here by hand, they remove replaced widgets that `screen` could
        // otherwise still find.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs events for a fixed 600 ms before a picture is grabbed. Unlike `pumpUntil` it has no
// condition to end early on, so each picture costs this time.
void settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

template <class Screen>
Screen* screen(QWidget* window) {
    // The dynamic_cast tests the real C++ type of each descendant, and the first match wins. The
    // null result for a page not built yet is what the tests poll for.
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<Screen*>(widget)) return found;
    return nullptr;
}

class ReadmePictures : public ::testing::Test {
protected:
    void SetUp() override {
        const char* folder = std::getenv("TARVO_README_PICTURES");
        // Unset and empty count the same. The skip returns from SetUp and the test body does not
        // run, but TearDown still does.
        if (!folder || !*folder) GTEST_SKIP() << "TARVO_README_PICTURES names the folder for the pictures";
        output = folder;
        fs::create_directories(output);
        // The setting is shared beyond this fixture, so TearDown puts it back to false for the
        // tests that follow.
        MotionSettings::shared().setSystemReducesMotion(true);
    }
    void TearDown() override { MotionSettings::shared().setSystemReducesMotion(false); }

    // The design's two window sizes: the README shows the first.
    static QSize size() { return std::getenv("TARVO_PICTURES_SMALL") ? QSize(920, 680) : QSize(1120, 865); }

    WorkflowWindow* open() {
        auto* window = app.newWindow(std::make_unique<test::ScriptedDialogs>());
        window->resizeContent(size());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }
    // With the small size asked for, "lights" becomes lights-920x680.png, otherwise lights.png, so
    // both sets can lie in one folder.
    void save(QWidget* window, const std::string& name) {
        settle();
        const auto file = std::getenv("TARVO_PICTURES_SMALL") ? name + "-920x680.png" : name + ".png";
        window->grab().save(QString::fromStdString((output / file).string()));
    }

    HDRApp app{*qobject_cast<QApplication*>(QCoreApplication::instance())};
    fs::path output;
};

TEST_F(ReadmePictures, AStackOfRealLights) {
    TARVO_REQUIRE_SAMPLES(samples);
    const test::TemporaryFolder results;
    auto* window = open();
    window->picker()->setMode(WorkflowPicker::Workflow::stacking);
    ASSERT_TRUE(pumpUntil([&] { return screen<StackingView>(window) != nullptr; }));
    auto& session = screen<StackingView>(window)->session();
    session.addLights({samples / "m27"}, true);
    ASSERT_TRUE(pumpUntil([&] { return !session.readingHeaders(); }));
    save(window, "lights");
    session.setConfiguringCalibration(true);
    session.analyze();
    ASSERT_TRUE(pumpUntil([&] { return session.measurements() && !session.analysing(); }));
    save(window, "review");
    session.stack(results.path(), {});
    // Waiting for either outcome ends a failed run at once; the next assertion then prints the
    // session's error instead of a bare time-out.
    ASSERT_TRUE(pumpUntil([&] { return session.batch().has_value() || session.error().has_value(); }));
    ASSERT_TRUE(session.batch()) << session.error().value_or("");
    save(window, "result");
    window->close();
}

TEST_F(ReadmePictures, AFusionOfTwoMasters) {
    const test::TemporaryFolder masters;
    const test::SimulatedSky sky(test::hdrSky(1536, 1024));
    test::writeMaster(masters / "M42_300s.fits", test::longExposure(sky).image);
    test::writeMaster(masters / "M42_30s.fits", test::shortExposure(sky).image);
    auto* window = open();
    window->picker()->setMode(WorkflowPicker::Workflow::hdr);
    ASSERT_TRUE(pumpUntil([&] { return screen<HDRView>(window) != nullptr; }));
    auto* view = screen<HDRView>(window);
    auto& model = view->model();
    view->setStage(HDRStage::masters);
    // The flag tells the exposures apart: false goes with the long one, true with the short one.
    model.setFile(masters / "M42_300s.fits", false);
    model.setFile(masters / "M42_30s.fits", true);
    model.process();
    ASSERT_TRUE(pumpUntil([&] { return model.session() != nullptr && !model.busy(); }));
    view->setStage(HDRStage::adjust);
    model.viewChanged();
    // A displayed picture is not enough: one that is not yet `precise` may come first, and the
    // saved picture must not show it.
    ASSERT_TRUE(pumpUntil([&] { return model.displayed() && model.displayed()->precise; }));
    save(window, "fusion");
    window->close();
}

}  // namespace
}  // namespace tarvo

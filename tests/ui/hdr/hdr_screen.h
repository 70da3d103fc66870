#pragma once

// A fixture that drives the real HDR screen over real masters of a simulated
// sky whose nebula core saturates the long exposure: only the dialogs are
// scripted, and time is virtual.

#include "../../hdr/hdr_fixtures.h"
#include "support/files.h"
#include "support/model_doubles.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QSlider>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <memory>

namespace tarvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const SimulatedSky& hdrTestSky() {
    static const SimulatedSky sky(hdrSky(512, 384));
    return sky;
}

struct HDRMasters {
    FITS longImage;
    FITS shortImage;
    FITS middleImage;
};

inline const HDRMasters& hdrMasters() {
    static const HDRMasters made = [] {
        const auto& sky = hdrTestSky();
        return HDRMasters{
            longExposure(sky).image, shortExposure(sky).image,
            simulatedExposure(
                sky, {.exposure = 100, .divisor = 3, .pedestal = 300, .clip = 60000, .noiseScale = 0.5, .noiseSeed = 3})
                .image};
    }();
    return made;
}

class HDRScreen : public ::testing::Test {
protected:
    void SetUp() override {
        writeMaster(longPath(), hdrMasters().longImage);
        writeMaster(shortPath(), hdrMasters().shortImage);
        writeMaster(middlePath(), hdrMasters().middleImage);
        openScreen();
    }

    void openScreen() {
        view.reset();
        view = std::make_unique<HDRView>(scheduler, dialogs, [this] { ++homes; });
        view->resize(1120, 865);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }

    fs::path longPath() const { return folder / "M42_300s.fits"; }
    fs::path shortPath() const { return folder / "M42_30s.fits"; }
    fs::path middlePath() const { return folder / "M42_100s.fits"; }

    HDRModel& model() { return view->model(); }
    HDRStage stage() const { return view->state().stage; }

    // Runs the queued notices, the background work and the timers until the screen is at rest.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            scheduler.settle();
            scheduler.advance(300ms);
            scheduler.settle();
            QApplication::processEvents();
        }
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    // Only what is queued now: the quick render of a change, without the wait for the full one.
    void runQueued() {
        scheduler.settle();
        QApplication::processEvents();
    }

    // The page at rest.
    QWidget* page() const { return view->deck().settledContent(); }

    // A shown control of the page (or of `root`), found by its label.
    template <class Widget = QAbstractButton>
    Widget* find(const QString& name, QWidget* root = nullptr) const {
        root = root ? root : page();
        if (!root) return nullptr;
        for (auto* widget : root->findChildren<Widget*>()) {
            if (!widget->isVisibleTo(root)) continue;
            if (widget->accessibleName() == name || widget->objectName() == name) return widget;
            if constexpr (std::is_base_of_v<QAbstractButton, Widget>) {
                if (widget->text() == name) return widget;
            } else if (auto* text = qobject_cast<QLabel*>(widget); text && text->text() == name) {
                return widget;
            }
        }
        return nullptr;
    }
    bool shown(const QString& name, QWidget* root = nullptr) const { return find<QWidget>(name, root) != nullptr; }

    // Clicks a button that must be shown and enabled.
    void click(const QString& name, QWidget* root = nullptr) {
        auto* button = find(name, root);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        QApplication::processEvents();
    }
    bool enabled(const QString& name, QWidget* root = nullptr) const {
        auto* button = find(name, root);
        EXPECT_TRUE(button) << name.toStdString();
        return button && button->isEnabled();
    }

    // Files dropped from the file manager on a slot.
    bool drop(const QString& slot, const std::vector<fs::path>& files) {
        auto* target = find<QWidget>(slot);
        EXPECT_TRUE(target) << slot.toStdString();
        if (!target) return false;
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
        data.setUrls(urls);
        // The drop goes to the widget that took the drag when it entered.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        QApplication::processEvents();
        return event.isAccepted();
    }

    // Picks both masters on the masters page (one chosen, one dropped) and aligns them.
    void loadMasters(bool withMiddle = false) {
        click("Másteres ya apilados");
        ASSERT_EQ(stage(), HDRStage::masters);
        dialogs.openAnswers.push_back({longPath()});
        click("Elegir exposición larga");
        drop("shortSlot", {shortPath()});
        if (withMiddle) {
            dialogs.openAnswers.push_back({middlePath()});
            click("Añadir intermedias…");
        }
        click("Siguiente · Alinear y fusionar");
        settle();
        ASSERT_TRUE(model().session()) << model().message().value_or("");
        ASSERT_EQ(stage(), HDRStage::adjust);
    }

    // The canvas of a panel and a click at fractions of its shown image.
    PreviewCanvas* canvas(const QString& name) const { return page()->findChild<PreviewCanvas*>(name); }
    void clickImage(PreviewCanvas* target, double x, double y) {
        const QRectF area = target->fitted();
        ASSERT_FALSE(area.isEmpty());
        const QPointF at(area.left() + x * area.width(), area.top() + y * area.height());
        QTest::mouseClick(target, Qt::LeftButton, {}, at.toPoint());
        QApplication::processEvents();
    }

    TemporaryFolder folder;
    ManualScheduler scheduler;
    ScriptedDialogs dialogs;
    std::unique_ptr<HDRView> view;
    int homes = 0;
};

}  // namespace tarvo::test

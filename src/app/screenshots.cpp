#include "app/application.h"
#include "app/workflow_picker.h"
#include "app/workflow_window.h"
#include "ui/design/motion_scope.h"
#include "ui/hdr/hdr_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <utility>

namespace tarvo {

namespace {

// Lets layout, deferred deletes and first paints happen.
void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The HDR screen of the window, when it shows one.
HDRView* hdrScreen(QWidget* window) {
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* screen = dynamic_cast<HDRView*>(widget)) return screen;
    return nullptr;
}

}  // namespace

bool HDRApp::saveScreenshots(const QString& folder) {
    if (!QDir().mkpath(folder)) return false;
    // Pages change at once, so that no passage is caught half-way.
    MotionSettings::shared().setSystemReducesMotion(true);
    auto* window = windows().empty() ? newWindow() : windows().front();
    constexpr std::array sizes{QSize(1120, 865), QSize(920, 680)};
    const std::array<std::pair<const char*, WorkflowPicker::Mode>, 3> pages{{
        {"launch", std::nullopt},
        {"stacking", WorkflowPicker::Workflow::stacking},
        {"hdr", WorkflowPicker::Workflow::hdr},
    }};
    // The HDR screen's pages that open without files: its stacking page and
    // the masters still to be chosen.
    const std::array<std::pair<const char*, HDRStage>, 2> hdrPages{{
        {"hdr-stacking", HDRStage::stack},
        {"hdr-masters", HDRStage::masters},
    }};
    bool saved = true;
    for (const auto size : sizes) {
        window->resizeContent(size);
        const auto save = [&](const char* name) {
            settle();
            const QString file = QDir(folder).filePath(
                QStringLiteral("%1-%2x%3.png").arg(QLatin1String(name)).arg(size.width()).arg(size.height()));
            saved = window->grab().save(file) && saved;
        };
        for (const auto& [name, mode] : pages) {
            window->picker()->setMode(mode);
            save(name);
        }
        for (const auto& [name, stage] : hdrPages) {
            auto* screen = hdrScreen(window);
            if (!screen) break;
            screen->setStage(stage);
            save(name);
        }
        window->picker()->setMode(std::nullopt);
        settle();
    }
    showSettings();
    settle();
    if (settings_) saved = settings_->grab().save(QDir(folder).filePath(QStringLiteral("settings.png"))) && saved;
    return saved;
}

}  // namespace tarvo

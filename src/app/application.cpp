#include "app/application.h"

#include "app/workflow_window.h"
#include "platform/localized_text.h"
#include "ui/design/desktop.h"
#include "ui/design/motion_scope.h"
#include "ui/design/motion_settings.h"
#include "ui/design/theme.h"

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QShortcut>
#include <QTranslator>

namespace tarvo {

#ifndef TARVO_VERSION
#define TARVO_VERSION ""
#endif

namespace {

// Qt's own dialogs speak the interface's language.
void translateQt(QApplication& application) {
    auto* translator = new QTranslator(&application);
    if (translator->load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

QIcon applicationIcon() {
    const QImage logo(QStringLiteral(":/TarvoIcon.png"));
    return logo.isNull() ? QIcon() : QIcon(QPixmap::fromImage(logo));
}

}  // namespace

HDRApp::HDRApp(QApplication& application) : application_(application) {
    QCoreApplication::setOrganizationName(QStringLiteral("Tarvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarvo Stacking HDR"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVO_VERSION));
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(localizedKey("Tarvo Stacking HDR")));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo"));
    QGuiApplication::setWindowIcon(applicationIcon());
    translateQt(application_);
    SorvelTheme::apply(application_);
    followDesktopReduceMotion(MotionSettings::shared());
}

WorkflowWindow* HDRApp::newWindow() {
    auto* window = new WorkflowWindow({.newWindow = [this] { newWindow(); },
                                       .settings = [this] { showSettings(); },
                                       .quit = [] { QApplication::closeAllWindows(); }});
    window->show();
    return window;
}

void HDRApp::showSettings() {
    if (!settings_) {
        auto* window = new SorvelMotionSettings(MotionSettings::shared());
        window->setWindowFlag(Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QString::fromStdString(localizedKey("Ajustes")));
        auto* close = new QShortcut(QKeySequence::Close, window);
        connect(close, &QShortcut::activated, window, &QWidget::close);
        // The pane is 415 wide and as tall as its wrapped note makes it.
        window->setFixedSize(window->width(), window->layout()->totalHeightForWidth(window->width()));
        settings_ = window;
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

}  // namespace tarvo

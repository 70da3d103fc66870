/*
 * Starts the Qt program, opens its first window and runs the event loop, or saves screenshots and
 * exits when the environment asks for them.
 */
#include "app/application.h"

#include <QApplication>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[]) {
    tarvo::speakSpanish();
    // Qt honours this policy only when it is set before the application object exists.
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);
    tarvo::HDRApp app(application);
    app.newWindow();
    // TARVO_SCREENSHOTS=<folder>: saves the pages that need no files and ends.
    const QString screenshots = qEnvironmentVariable("TARVO_SCREENSHOTS");
    if (!screenshots.isEmpty()) {
        if (app.saveScreenshots(screenshots)) return 0;
        std::fprintf(stderr, "No se pudieron guardar las capturas en %s\n", screenshots.toLocal8Bit().constData());
        return 1;
    }
    return QApplication::exec();
}

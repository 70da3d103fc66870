#include "app/application.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);
    tarvo::HDRApp app(application);
    app.newWindow();
    return QApplication::exec();
}

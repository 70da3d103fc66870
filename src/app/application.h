#pragma once

#include <QObject>
#include <QPointer>

class QApplication;
class QWidget;

namespace tarvo {

class WorkflowWindow;

// The application: every window runs its own workflow; the settings window
// holds the one preference they share.
class HDRApp : public QObject {
public:
    explicit HDRApp(QApplication& application);

    WorkflowWindow* newWindow();
    void showSettings();

private:
    QApplication& application_;
    QPointer<QWidget> settings_;
};

}  // namespace tarvo

#pragma once

#include "models/dialogs.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class QApplication;
class QWidget;

namespace tarvo {

class WorkflowWindow;

// The window is Spanish whatever the process's locale: Qt's panels, their
// dates and the numbers of the screens follow it. Called before the
// QApplication is made, since Qt reads the locale then; a Spanish locale of
// the user's own is kept.
void speakSpanish();

// The application: every window runs its own workflow; the settings window
// holds the one preference they share. Quitting, from the menu or by SIGTERM
// or SIGINT, cancels every window's work and waits for it before any model
// goes.
class HDRApp : public QObject {
public:
    explicit HDRApp(QApplication& application);
    ~HDRApp() override;
    HDRApp(const HDRApp&) = delete;
    HDRApp& operator=(const HDRApp&) = delete;

    // A new window on the launch screen; its panels open through `dialogs`
    // when given, else through Qt's own.
    WorkflowWindow* newWindow(std::unique_ptr<Dialogs> dialogs = nullptr);
    void showSettings();
    // Closes every window, each asking first while it works; stays when one
    // is kept open.
    void quit();
    // Closes every window without asking, cancelling and waiting for their
    // work, and leaves the event loop.
    void terminate();

    std::vector<WorkflowWindow*> windows() const;

    // Saves the launch screen and the pages reachable without files, at the
    // window sizes the design is checked at, as PNGs in `folder`; false when
    // one could not be written.
    bool saveScreenshots(const QString& folder);

private:
    QApplication& application_;
    QPointer<QWidget> settings_;
    std::vector<QPointer<WorkflowWindow>> windows_;
};

}  // namespace tarvo

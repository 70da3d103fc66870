#pragma once

#include "models/dialogs.h"

#include <QMainWindow>

#include <functional>
#include <memory>

namespace tarvo {

class QtScheduler;
class WorkflowPicker;

// One window of the application: its own workflow, a compact menu, the
// launch screen first. The window's scheduler runs its models' work, so that
// closing it waits for what that work still writes, and no other window's.
class WorkflowWindow : public QMainWindow {
public:
    struct Commands {
        std::function<void()> newWindow;
        std::function<void()> settings;
        std::function<void()> quit;
    };
    // Panels open through `dialogs` when given (tests script them), else
    // through Qt's own.
    explicit WorkflowWindow(const Commands& commands, std::unique_ptr<Dialogs> dialogs = nullptr);
    ~WorkflowWindow() override;

    WorkflowPicker* picker() const { return picker_; }
    QtScheduler& scheduler() const { return *scheduler_; }
    Dialogs& dialogs() const { return *dialogs_; }

    // The content area (below the menu) takes `size`.
    void resizeContent(QSize size);

    // True while closing would interrupt work the user started: headers being
    // read, an analysis or a run.
    bool working() const;
    // Closes without asking, cancelling what runs (the process is told to end).
    void closeWithoutAsking();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool confirmClosing();
    // Cancels the models' work and waits for it, before the models go.
    void stopWork();

    std::unique_ptr<QtScheduler> scheduler_;
    std::unique_ptr<Dialogs> dialogs_;
    WorkflowPicker* picker_ = nullptr;
    bool asksBeforeClosing_ = true;
};

}  // namespace tarvo

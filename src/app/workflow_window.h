#pragma once

#include <QMainWindow>

#include <functional>

namespace tarvo {

class WorkflowPicker;

// One window of the application: its own workflow, a compact menu, the
// launch screen first.
class WorkflowWindow : public QMainWindow {
public:
    struct Commands {
        std::function<void()> newWindow;
        std::function<void()> settings;
        std::function<void()> quit;
    };
    explicit WorkflowWindow(const Commands& commands);

    WorkflowPicker* picker() const { return picker_; }

    // The content area (below the menu) takes `size`.
    void resizeContent(QSize size);

private:
    WorkflowPicker* picker_ = nullptr;
};

}  // namespace tarvo

#pragma once

#include "models/stacking_session.h"

#include <QString>
#include <QTextEdit>

#include <chrono>
#include <string>
#include <vector>

class QWidget;

namespace tarvo {

class StackingView;

// The run log, one time-stamped line per entry, oldest first, always showing
// the newest line after one is added. Its text can be selected and copied.
class RunLogView : public QTextEdit {
    Q_OBJECT

public:
    explicit RunLogView(QWidget* parent = nullptr);

    // Shows `entries`; when the last entry is another one, the view follows it.
    void show(const std::vector<StackLogEntry>& entries);
    int rows() const { return static_cast<int>(ids_.size()); }
    // As tall as its caller makes it at the least: the rows scroll.
    QSize sizeHint() const override { return {QTextEdit::sizeHint().width(), minimumHeight()}; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::vector<std::string> ids_;
    double timeWidth_ = 0;  // of the time column the document is laid out with
    bool following_ = false;
};

// The hour, minute and second of a log entry as the user's locale writes them.
QString logTime(std::chrono::system_clock::time_point time);

// The run log of the view's model, kept up to date. The caller sets its height.
QWidget* logView(StackingView& view);

}  // namespace tarvo

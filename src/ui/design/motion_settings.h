#pragma once

#include "ui/design/binding.h"

#include <QWidget>

namespace tarvo {

class MotionSettings;

// The pane of the settings window: the "Efectos visuales" switch, bound to the
// stored preference that every window follows.
class SorvelMotionSettings : public QWidget {
public:
    explicit SorvelMotionSettings(MotionSettings& settings, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Ui ui_;
};

}  // namespace tarvo

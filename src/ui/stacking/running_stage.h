#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The stacking stage: time, progress, status, the live images and the log.
QWidget* runningPanel(StackingView& view);

}  // namespace tarvo

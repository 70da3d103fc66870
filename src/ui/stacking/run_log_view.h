#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The run log, newest line followed.
QWidget* runLogView(StackingView& view);

}  // namespace tarvo

#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The result stage for the model's batch; empty without one.
QWidget* results(StackingView& view);

}  // namespace tarvo

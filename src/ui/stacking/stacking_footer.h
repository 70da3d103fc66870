#pragma once

#include "models/stacking_session.h"

class QWidget;

namespace tarvo {

class StackingView;

// The row of a stage's buttons at the foot of its page: back, the gate
// message that says why the next step cannot be taken yet, and next.
QWidget* stackingFooter(StackingView& view, StackStage stage);

}  // namespace tarvo

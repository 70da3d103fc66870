#include "ui/stacking/running_stage.h"

#include "ui/stacking/stacking_view.h"

#include <QWidget>

namespace tarvo {

QWidget* runningPanel(StackingView& /*view*/) { return new QWidget; }

}  // namespace tarvo

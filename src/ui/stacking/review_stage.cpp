#include "ui/stacking/review_stage.h"

#include "ui/stacking/stacking_view.h"

#include <QWidget>

namespace tarvo {

QWidget* analysisPanel(StackingView& /*view*/) { return new QWidget; }

QWidget* reviewContent(StackingView& /*view*/) { return new QWidget; }

}  // namespace tarvo

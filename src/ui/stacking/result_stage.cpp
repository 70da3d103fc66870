#include "ui/stacking/result_stage.h"

#include "ui/stacking/stacking_view.h"

#include <QWidget>

namespace tarvo {

QWidget* results(StackingView& /*view*/) { return new QWidget; }

}  // namespace tarvo

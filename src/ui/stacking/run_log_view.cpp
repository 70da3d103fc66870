#include "ui/stacking/run_log_view.h"

#include "ui/stacking/stacking_view.h"

#include <QWidget>

namespace tarvo {

QWidget* runLogView(StackingView& /*view*/) { return new QWidget; }

}  // namespace tarvo

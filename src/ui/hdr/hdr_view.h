#pragma once

#include "models/dialogs.h"
#include "models/scheduler.h"

#include <QWidget>

#include <functional>

namespace tarvo {

// The screen of the HDR workflow: source, stacking, masters, adjustment and
// export over one HDRModel.
class HDRView : public QWidget {
public:
    HDRView(Scheduler& scheduler, Dialogs& dialogs, std::function<void()> onClose, QWidget* parent = nullptr);
};

}  // namespace tarvo

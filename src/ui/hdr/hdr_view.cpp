#include "ui/hdr/hdr_view.h"

namespace tarvo {

HDRView::HDRView(Scheduler& /*scheduler*/, Dialogs& /*dialogs*/, std::function<void()> /*onClose*/, QWidget* parent)
    : QWidget(parent) {}

}  // namespace tarvo

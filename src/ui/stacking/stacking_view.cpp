#include "ui/stacking/stacking_view.h"

namespace tarvo {

StackingView::StackingView(Inputs inputs, Scheduler& scheduler, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      scheduler_(scheduler),
      dialogs_(dialogs),
      session_(std::make_unique<StackingSession>(inputs_.mode, scheduler)) {
    observation_ = session_->observe([this] { refresh(); });
}

StackingView::~StackingView() = default;

void StackingView::setHandoff(std::optional<std::string> status, std::optional<std::string> error) {
    handoffStatus_ = std::move(status);
    handoffError_ = std::move(error);
    refresh();
}

bool StackingView::dismissalLocked() const { return session_->busy() || handoffStatus_.has_value(); }

}  // namespace tarvo

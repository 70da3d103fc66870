#pragma once

#include "models/stacking_session.h"
#include "stacking/stack_results.h"

#include <QString>

class QWidget;

namespace tarvo {

class StackingView;

// The result stage for the model's batch; empty without one.
QWidget* results(StackingView& view);

// "Máster apilado", or the number of masters as the mode puts it.
QString resultHeadline(const StackBatch& batch, StackMode mode);
// The master the preview shows: the one chosen, else the first.
const StackGroupResult* shownMaster(const StackBatch& batch, const std::optional<std::filesystem::path>& chosen);

}  // namespace tarvo

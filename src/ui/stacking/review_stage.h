#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The review stage: the analysis progress while it runs.
QWidget* analysisPanel(StackingView& view);
// The review stage once analysed: the reference choice and the grading table.
QWidget* reviewContent(StackingView& view);

}  // namespace tarvo

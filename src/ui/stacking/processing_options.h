#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The lower blocks of the calibration stage: where the masters go, what the
// lights' headers declare with the settings they suggest, and the options
// of the run.
QWidget* outputFolderRow(StackingView& view);
QWidget* inputAdvicePanel(StackingView& view);
QWidget* automaticDarkPanel(StackingView& view);
QWidget* cosmeticCorrectionPanel(StackingView& view);
QWidget* processingOptionsPanel(StackingView& view);

}  // namespace tarvo

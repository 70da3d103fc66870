#pragma once

#include <QString>

#include <cstdint>
#include <string>

class QWidget;

namespace tarvo {

class StackingView;

// The review stage: the analysis progress while it runs.
QWidget* analysisPanel(StackingView& view);
// The review stage once analysed: the reference choice and the grading table.
QWidget* reviewContent(StackingView& view);

// "2 de 3 · light_002.fits": the light being measured, counted from 1, and the file or step.
QString analysisStatus(int64_t progress, int64_t total, const std::string& file);

}  // namespace tarvo

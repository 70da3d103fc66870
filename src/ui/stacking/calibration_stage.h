#pragma once

class QWidget;

namespace tarvo {

class StackingView;

// The calibration stage: import, the darks of each exposure group, the
// shared bias and flat or the flats of each night, the output folder, the
// advice read from the lights and the options of the run.
QWidget* calibrationInputs(StackingView& view);

// Lets the user choose calibration files or folders and hands them to the
// model, which sorts them into their roles.
void importCalibration(StackingView& view);
// Lets the user choose dark masters; the model gives each to its exposure.
void addDarks(StackingView& view);

}  // namespace tarvo

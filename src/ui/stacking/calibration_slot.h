#pragma once

#include "calibration/stack_input.h"
#include "ui/design/binding.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace tarvo {

class StackingView;

using MasterLink = Link<std::optional<std::filesystem::path>>;
using FramesLink = Link<std::vector<std::filesystem::path>>;

// One calibration role of the run in one line: its title, the two ways in
// (a checked master file, or single frames the run stacks first), what is
// assigned and a button that removes it. A choice leaves at most one of
// `master` and `frames` set; the writes go in the order the callers rely on.
QWidget* calibrationSlot(StackingView& view, const DisplayText& title, StackCalibrationRole role,
                         std::optional<double> seconds, const MasterLink& master, const FramesLink& frames);

// Lets the user choose frames or folders for `role`; once the model has
// checked them, `assign` receives the accepted frames on the main thread.
void chooseCalibrationFrames(StackingView& view, StackCalibrationRole role, std::optional<double> seconds,
                             std::function<void(std::vector<std::filesystem::path>)> assign);

// Lets the user choose a master file for `role`; once the model has checked
// it, `assign` receives it on the main thread. On failure the model shows why.
void chooseCalibrationMaster(StackingView& view, StackCalibrationRole role,
                             std::function<void(std::filesystem::path)> assign);

}  // namespace tarvo

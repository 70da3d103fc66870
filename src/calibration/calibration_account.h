#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"

#include <span>
#include <string>
#include <vector>

namespace tarvo {

// One role of a group's calibration as the user reads it.
struct CalibrationLine {
    StackCalibrationRole role = StackCalibrationRole::bias;
    std::string text;      // "Bias: 7 tomas", "Flat de Noche del 10/01/2026: ninguno · …"
    bool missing = false;  // the group goes without it
};

// What a group is calibrated with: the bias, the dark and the flat (one line
// for each acquisition session of its lights when the sessions carry their
// own flats), each by its master's file or its number of frames, or, where
// it has none, why. In the user's language.
std::vector<CalibrationLine> calibrationAccount(const StackCalibration& settings, const StackGroup& group);

// The missing roles of every group, each after its group's label, where some
// other group or session of the run has that role: what a calibration
// import leaves out.
std::vector<std::string> missingCalibration(const StackCalibration& settings, std::span<const StackGroup> groups);

}  // namespace tarvo

#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"

#include <functional>
#include <optional>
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
// `masterFrames`, when given, tells how many frames a master file was
// stacked from (it may read the file's header). `pendingDarks`, the dark
// masters still waiting for a group, tell why a group has none when several
// of its exposure block each other.
using MasterFrames = std::function<std::optional<int64_t>(const std::filesystem::path&)>;
std::vector<CalibrationLine> calibrationAccount(const StackCalibration& settings, const StackGroup& group,
                                                const MasterFrames& masterFrames = {},
                                                std::span<const StackDark> pendingDarks = {});

// The frames a master's header counts, or nothing when it cannot be read.
std::optional<int64_t> headerFrames(const std::filesystem::path& master);

// The missing roles of every group, each after its group's label, where some
// other group or session of the run has that role: what a calibration
// import leaves out.
std::vector<std::string> missingCalibration(const StackCalibration& settings, std::span<const StackGroup> groups);

}  // namespace tarvo

#pragma once

#include "calibration/calibration_frames.h"
#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {

// A run's settings and groups with every master built from frames assigned.
struct PreparedCalibrationMasters {
    StackCalibration config;
    std::vector<StackGroup> groups;
    std::vector<CalibrationMasterReport> reports;  // in build order
};

// Builds the bias, dark-flat, flat and per-group dark masters that are given
// as single frames into `directory` ("master_bias.fits", "master_darkflat.fits",
// "master_flat.fits", "master_dark_300s.fits"), created only when something is
// built. Progress messages are in the user's language. Throws HDRError,
// file errors and Cancelled.
PreparedCalibrationMasters prepareCalibrationMasters(const StackCalibration& settings, std::vector<StackGroup> groups,
                                                     const std::filesystem::path& directory,
                                                     const std::function<void(const std::string&)>& progress = {});

// 300.0 gives "300", 0.5 gives "0.5": the seconds of a master's file name.
std::string exposureFileText(double seconds);

}  // namespace tarvo

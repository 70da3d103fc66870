#pragma once

#include "calibration/stack_input.h"
#include "image/fits.h"
#include "platform/text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One single calibration frame: its location, links resolved, and its header.
struct CalibrationFrame {
    std::filesystem::path url;
    FITS header;
};

// The gate every set of single frames passes: duplicates dropped, each
// header read and checked for its role, masters refused, every frame
// checked against the first, at least two frames. Throws HDRError, the
// reader's errors and Cancelled.
std::vector<CalibrationFrame> inspectCalibrationFrames(std::span<const std::filesystem::path> urls,
                                                       StackCalibrationRole role);

// One master built from single frames.
struct CalibrationMasterReport {
    std::string id = newUUID();
    StackCalibrationRole role = StackCalibrationRole::bias;
    std::string label;  // "Bias", "Flat", "Dark-flat", "Dark 300 s"
    std::filesystem::path url;
    int64_t frames = 0;
    std::vector<std::string> excluded;  // one text per frame left out
    int64_t rejectedSamples = 0;
    std::string method;  // "media", "mediana", "media con rechazo 3σ"
    std::vector<std::string> notes;
    std::optional<std::string> folder;  // the session subfolder, set by the run

    // "Flat · 25 tomas · mediana · master_flat.fits", after the folder and " · ".
    std::string summary() const;
};

}  // namespace tarvo

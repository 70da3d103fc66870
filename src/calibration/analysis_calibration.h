#pragma once

#include "calibration/prepared_calibration.h"
#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "image/fits.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tarvo {

// The quick calibration lights are graded with: the chosen masters, or
// medians of at most five single frames, and one dark per exposure.
struct AnalysisCalibration {
    struct Dark {
        FITS image;
        bool hasBias = true;
        double scale = 1;
    };

    PreparedCalibration prepared;
    std::map<double, Dark> darks;  // by exposure seconds
    std::string note;              // what the lights were calibrated with, and what was left unused

    static constexpr int quickFrames = 5;

    // Nothing when no group has a light or no role could be built; then,
    // where calibration was assigned but none of it serves, `unused` (when
    // given) tells why. Throws only the HDRError of an unusable Bayer
    // pattern, and Cancelled.
    static std::optional<AnalysisCalibration> prepare(const StackCalibration& settings,
                                                      std::span<const StackGroup> groups,
                                                      const std::function<void(const std::string&)>& progress = {},
                                                      std::string* unused = nullptr);

    // Dark, bias and flat as a run subtracts and divides them; the light stays
    // a mosaic and is not repaired. Throws HDRError when a master does not fit.
    FITS calibrate(const FITS& light, double seconds) const;
};

}  // namespace tarvo

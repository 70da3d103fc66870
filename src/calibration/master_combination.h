#pragma once

#include "calibration/calibration_frames.h"
#include "calibration/stack_input.h"
#include "image/fits.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tarvo {

struct CalibrationStackOptions {
    StackCalibrationRole role = StackCalibrationRole::bias;
    std::string label;                // "Bias", "Flat", "Dark-flat", "Dark 300 s"
    std::optional<FITS> subtracting;  // a bias or dark-flat taken from every frame
    std::string subtractingName;      // its file, or the frames it was built from, for messages
    bool offsetIsDarkFlat = false;
    std::optional<float> saturationLevel;  // typed by the user; flats only
};

// A message in the user's language and a fraction from 0 to 1.
using CalibrationProgress = std::function<void(const std::string& message, double fraction)>;

// Combines single frames of one role into a master written to `to`: frames
// mapped and merged chunk by chunk, flats screened and scaled to their
// common level, the method chosen by the number of frames. Throws
// HDRError, file errors and Cancelled; leaves no scratch copy behind.
CalibrationMasterReport stackCalibrationFrames(std::span<const std::filesystem::path> frames,
                                               const CalibrationStackOptions& options, const std::filesystem::path& to,
                                               const CalibrationProgress& progress = {});

// The large blocks one combination of frames like `header` holds at once (its
// buffered frames, its master and an offset master taken from each frame),
// which the next combination of frames of that size can take over.
uint64_t combinationBlockBytes(const FITS& header);

struct CombinedSample {
    float value = 0;
    int64_t rejected = 0;
};

// The merged value of finite samples: the mean of two, the median of three
// to five, else the mean after up to four 3σ clipping passes. Sorts the
// values in place.
CombinedSample combineCalibrationSamples(std::span<float> values);

}  // namespace tarvo

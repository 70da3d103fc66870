#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "platform/localized_text.h"

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tarvo {

// The sample value from which a run's lights count as saturated, and where it came from.
struct StackSaturation {
    std::optional<float> level;
    LocalizedText text;

    // The explanation in Spanish, for the run log.
    std::string note() const { return text.spanish(); }

    // The typed level, else the level every header declares, else the lowest
    // clipping plateau of the three longest lights, else none. Throws
    // HDRError for a typed level that is not positive, the reader's errors
    // and Cancelled.
    static StackSaturation resolve(const StackCalibration& settings, std::span<const StackGroup> groups,
                                   const std::function<void(const std::string&)>& progress = {});
};

// The smallest positive finite SATURATE or SATLEVEL of a header.
std::optional<float> declaredSaturation(const FITS& header);

}  // namespace tarvo

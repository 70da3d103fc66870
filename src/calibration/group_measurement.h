#pragma once

#include "calibration/analysis_calibration.h"
#include "calibration/stack_input.h"
#include "registration/light_measurement.h"

#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// One measurement per light of every group, in order, calibrated with the
// quick calibration when there is one. Throws only Cancelled.
std::vector<FrameMeasurement> measureLights(std::span<const StackGroup> groups,
                                            const std::optional<AnalysisCalibration>& calibration,
                                            const MeasurementProgress& progress = {});

// The light of the group the others are registered on, from the review's measurements.
std::optional<FrameMeasurement> preferredRegistrationReference(const StackGroup& group,
                                                               std::span<const FrameMeasurement> measurements);

}  // namespace tarvo

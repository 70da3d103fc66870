#pragma once

#include "registration/light_measurement.h"

#include <filesystem>
#include <optional>
#include <span>

namespace tarvo {

// The light of one exposure group that the others are registered on: many
// stars spread over the field, the sharpest and roundest of them. `lights`
// are the group's files, `seconds` its exposure; measurements of other
// lights are ignored. Nothing when no light qualifies.
std::optional<FrameMeasurement> preferredRegistrationReference(std::span<const std::filesystem::path> lights,
                                                               double seconds,
                                                               std::span<const FrameMeasurement> measurements);

}  // namespace tarvo

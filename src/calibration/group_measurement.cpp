#include "calibration/group_measurement.h"

#include "calibration/stack_advice.h"
#include "platform/buffer.h"
#include "registration/reference_choice.h"

#include <algorithm>
#include <optional>

namespace tarvo {

std::vector<FrameMeasurement> measureLights(std::span<const StackGroup> groups,
                                            const std::optional<AnalysisCalibration>& calibration,
                                            const MeasurementProgress& progress) {
    std::vector<LightFile> lights;
    for (const auto& group : groups)
        for (const auto& light : group.lights) lights.push_back({light.url, group.seconds});
    // Each light is read, calibrated and measured in images of one light's
    // sizes: a few of them are reused rather than faulted in anew.
    std::optional<StorageRecycling> recycling;
    if (!groups.empty() && !groups.front().lights.empty()) {
        // The light as read and calibrated, and its luminance.
        const FITS& header = groups.front().lights.front().header;
        recycling.emplace(recycledLightBytes(header, 2 * header.channels + 1, 1));
    }
    LightCalibration calibrate;
    if (calibration)
        calibrate = [&calibration](const FITS& light, double seconds) {
            return calibration->calibrate(light, seconds);
        };
    return measureLights(lights, calibrate, progress);
}

std::optional<FrameMeasurement> preferredRegistrationReference(const StackGroup& group,
                                                               std::span<const FrameMeasurement> measurements) {
    std::vector<std::filesystem::path> lights;
    for (const auto& light : group.lights) lights.push_back(light.url);
    return preferredRegistrationReference(lights, group.seconds, measurements);
}

}  // namespace tarvo

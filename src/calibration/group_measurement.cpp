#include "calibration/group_measurement.h"

#include "registration/reference_choice.h"

namespace tarvo {

std::vector<FrameMeasurement> measureLights(std::span<const StackGroup> groups,
                                            const std::optional<AnalysisCalibration>& calibration,
                                            const MeasurementProgress& progress) {
    std::vector<LightFile> lights;
    for (const auto& group : groups)
        for (const auto& light : group.lights) lights.push_back({light.url, group.seconds});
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

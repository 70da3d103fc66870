#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "registration/light_measurement.h"
#include "stacking/stack_live_preview.h"
#include "stacking/stack_results.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// What a run tells as it goes: the step it takes, in the user's language, as
// it goes to the log; the light it is about ("300 s · light 2/12"), if any;
// while a light is resampled, how far that is; and the run's share done, 0 to 1.
struct StackProgressReport {
    std::string step;
    std::string light;
    std::optional<int> resamplingPercent;
    double fraction = 0;

    // The status line: the step, with the resampling's percentage while it runs.
    std::string text() const;
};
using StackProgress = std::function<void(const StackProgressReport& report)>;
using StackLiveReceiver = std::function<void(const StackFrameEvent& event)>;

// Stacks every group into one linear master: the calibration masters built
// and loaded, each light calibrated, registered on one reference for the
// whole run, resampled, normalised, weighted and kept on disk, each group
// integrated with rejection; the masters, calibration masters and
// "Registro.txt" end up in a new folder of `output`. Either the whole batch
// is returned or nothing of the run is left on disk. Throws HDRError, file
// errors and Cancelled.
StackBatch stackExposures(std::vector<StackGroup> groups, const StackCalibration& calibration,
                          const std::filesystem::path& output,
                          std::span<const FrameMeasurement> referenceMeasurements = {},
                          const StackLiveReceiver& live = {}, const StackProgress& progress = {});

// A filter as it may stand in a file name: letters, digits and "-" kept,
// every other character "_".
std::string fileSafeFilter(std::string_view filter);
// "master_300s.fits", "master_0.5s_H-alpha.fits".
std::string masterFileName(double seconds, std::string_view filter);

}  // namespace tarvo

#pragma once

#include "calibration/stack_input.h"
#include "image/bayer.h"
#include "registration/alignment.h"
#include "registration/weighting.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace tarvo {

// Every choice the user makes for a stacking run: the calibration assigned
// to it, how the flat is corrected, the processing switches and the
// acquisition sessions that carry their own flats.
struct StackCalibration {
    std::optional<std::filesystem::path> bias;
    std::optional<std::filesystem::path> flat;  // when the run has fewer than two sessions
    FlatCorrection flatCorrection = FlatCorrection::calibrated;
    std::optional<std::filesystem::path> darkFlat;
    bool automaticDark = false;
    bool normalizeLights = false;
    StackWeighting weighting = StackWeighting::uniform;
    bool robustRejection = false;
    bool automaticReference = false;
    RegistrationInterpolation interpolation = RegistrationInterpolation::bilinear;
    BayerDemosaicing bayerDemosaicing = BayerDemosaicing::bilinear;
    std::vector<std::filesystem::path> biasFrames;
    std::vector<std::filesystem::path> flatFrames;
    std::vector<std::filesystem::path> darkFlatFrames;
    // What was taken from the flat frames a run combined into `flat`: the
    // correction they were given, which `flatCorrection` no longer says once
    // the master it built has the offset out. For the log.
    std::optional<FlatCorrection> combinedFlatCorrection;
    std::optional<float> saturationLevel;  // typed by the user; wins over the headers
    bool cosmeticCorrection = true;
    bool correctDistortion = false;
    bool equalizeFlatChannels = true;
    std::vector<StackAcquisitionSession> sessions;
    // Dark masters that wait for a group, several of one exposure blocking
    // each other: none of them calibrates, and the log tells which wait.
    std::vector<StackDark> pendingDarks;

    // With two or more sessions each session's own flat fields apply to its lights.
    bool usesSessionFlats() const { return sessions.size() > 1; }
};

}  // namespace tarvo

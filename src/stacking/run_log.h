#pragma once

#include "calibration/calibration_frames.h"
#include "calibration/stack_calibration.h"
#include "stacking/stack_results.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What "Registro.txt" tells of a run, in its order.
struct RunLog {
    std::optional<std::string> referenceName;
    int64_t leftoversRemoved = 0;
    int64_t leftoverBytes = 0;
    std::optional<std::string> referenceNote;
    std::string saturation;  // in Spanish
    std::optional<std::string> baseFlatNote;
    std::vector<std::string> masterNotes;   // masters brought to the lights' units
    std::vector<std::string> sessionFlats;  // "Noche del … · Ha: flat propio…", sessions with a flat
    const StackCalibration* settings = nullptr;
    std::vector<std::string> distortionLines;
    int64_t distortionCorrected = 0;  // of the lights those lines tell
    double setupSeconds = 0;
    const std::vector<CalibrationMasterReport>* reports = nullptr;
    bool bayer = false;
    const std::vector<StackGroupResult>* results = nullptr;
    // The groups as calibrated, so that each result says what it got.
    const std::vector<StackGroup>* groups = nullptr;

    // The lines joined by line feeds, ending with one.
    std::string text() const;

private:
    const StackGroup* groupOf(const StackGroupResult& result) const;
};

}  // namespace tarvo

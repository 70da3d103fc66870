#pragma once

#include "calibration/calibration_import.h"
#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"

#include <string>
#include <vector>

namespace tarvo {

// What an import assigned, for the log, and what it did not, for the user.
struct CalibrationAssignment {
    std::vector<std::string> assigned;
    std::vector<std::string> notes;
};

// Flats and dark-flats to the session of their night and filter; empties
// the import's flat and dark-flat lists.
CalibrationAssignment assignSessionFlats(CalibrationImport& import, std::vector<StackAcquisitionSession>& sessions,
                                         bool hasBias);

// Bias, flat, dark-flat, exact and scaled darks; the notes begin with the
// import's notices.
CalibrationAssignment assignCalibrationImport(const CalibrationImport& import, StackCalibration& config,
                                              std::vector<StackGroup>& groups, std::vector<StackDark>& pendingDarks);

// Each waiting dark master to the groups of exactly its exposure that have
// none, unless another waiting master shares that exposure. Such a group's
// dark is then no longer scaled.
void assignPendingDarkMasters(std::vector<StackDark>& pendingDarks, std::vector<StackGroup>& groups);

}  // namespace tarvo

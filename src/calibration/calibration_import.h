#pragma once

#include "calibration/stack_input.h"
#include "image/fits.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

struct FITSSelection {
    std::vector<std::filesystem::path> files;
    std::vector<std::string> notices;  // in the user's language
};

// Files with an image extension; folders searched through, in natural order
// of their paths. Never throws.
FITSSelection expandFITSSelection(std::span<const std::filesystem::path> urls);

// The files of a calibration import sorted by role, master or single frame,
// and darks by exposure.
struct CalibrationImport {
    using FrameLists = std::map<double, std::vector<std::filesystem::path>>;

    std::vector<std::filesystem::path> biasFrames;
    std::vector<std::filesystem::path> flatFrames;
    std::vector<std::filesystem::path> darkFlatFrames;  // also darks of a flat's exposure
    FrameLists darkFrames;                              // by the exposure of a light group
    std::vector<std::filesystem::path> biasMasters;
    std::vector<std::filesystem::path> flatMasters;
    std::vector<std::filesystem::path> darkFlatMasters;
    std::vector<StackDark> darkMasters;       // of a light group's exposure
    std::vector<StackDark> otherDarkMasters;  // of any other exposure
    FrameLists otherDarkFrames;
    std::vector<std::string> notices;  // in the user's language, in the order they arose
    // Dark masters the groups already had, taken as holding the bias, whose
    // level the bias this import brings shows to have it taken out.
    std::vector<std::filesystem::path> assignedDarksWithoutBias;

    int64_t frameCount() const;
    int64_t masterCount() const;
};

// Reads each header once and sorts the file. Every unusable file leaves a
// notice; only Cancelled is thrown. Darks of the exposure of a flat, of this
// import or of `flatExposures` (the flats already assigned), are dark-flats.
CalibrationImport classifyCalibrationFiles(std::span<const std::filesystem::path> files,
                                           const std::set<double>& lightExposures,
                                           const std::set<double>& flatExposures = {});

// What a flat or dark-flat declares about where it belongs.
struct FlatOrigin {
    std::string night;              // yyyy-MM-dd, empty without a date
    std::string filter;             // as declared, blanks trimmed; empty without one
    std::optional<double> seconds;  // the grouping exposure
    std::optional<double> temperature;

    static FlatOrigin of(const FITS& header);
    // Nothing when the header cannot be read.
    static std::optional<FlatOrigin> read(const std::filesystem::path& file);
    std::string filterKey() const;  // the filter in lower case
};

// The first light of each exposure loaded, which a calibration import is
// checked against.
using ImportLights = std::map<double, StackLight>;

// What the run already has before an import: the shared bias (its master,
// else its first frame), the groups' dark masters taken as holding it, and
// the flats (each master, and the first frame of each set), which imported
// dark-flats are judged by when the import brings no flat of their own.
struct AssignedCalibration {
    std::optional<std::filesystem::path> bias;
    std::vector<std::filesystem::path> darkMasters;
    std::vector<std::filesystem::path> flats;
};

// Makes the import's frames ready for assignment to lights of these
// acquisition sessions: drops the flats and dark-flats of filters no light
// has (and, for a single session, those of other nights or of an exposure no
// flat has), leaves out every file that cannot serve the lights (another
// size, binning or subframe, a dark at another temperature, a dark-flat at
// another temperature than every flat it could serve) with a notice naming
// it, then passes every list of single frames through the gate of its
// role; flats within each filter and dark-flats within each filter and
// exposure, so that a night of several filters keeps every flat. A set the
// gate refuses is dropped with a notice. Every dark master is judged by the
// bias the run will use (the one assigned, else the import's): one whose
// level lies below it is marked as without bias, with a notice, also among
// the dark masters already assigned when the import brings the first bias.
// Throws only Cancelled.
void settleImportFrames(CalibrationImport& import, std::span<const StackAcquisitionSession> sessions,
                        const ImportLights& lights = {}, const AssignedCalibration& assigned = {});

}  // namespace tarvo

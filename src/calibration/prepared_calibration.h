#pragma once

#include "calibration/automatic_dark_map.h"
#include "calibration/cosmetic_map.h"
#include "calibration/master_units.h"
#include "calibration/stack_calibration.h"
#include "image/bayer.h"
#include "image/fits.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What a light is calibrated with besides the prepared masters.
struct LightCalibrationInputs {
    const FITS* dark = nullptr;  // the group's dark master
    bool darkHasBias = true;
    double darkScale = 1;  // brings the dark to the light's exposure
    const AutomaticDarkMap* automaticDark = nullptr;
    const CosmeticMap* cosmetic = nullptr;
    bool reveal = true;  // demosaic a Bayer light
};

// The bias and flat of a run (or of one acquisition session) read, checked
// against a light and made ready: the flat without its offset, its levels
// per Bayer cell or per channel, the lights' pattern.
struct PreparedCalibration {
    std::optional<FITS> bias;
    std::optional<FITS> flat;       // its offset already subtracted
    std::vector<float> flatLevels;  // four cells for a mosaic, else one per channel
    std::optional<std::string> flatNote;
    std::optional<BayerPattern> pattern;
    BayerDemosaicing bayerDemosaicing = BayerDemosaicing::bilinear;
    // The lights' units, when known: masters of other units are brought to them.
    std::optional<LightUnits> units;
    std::vector<std::string> notes;  // masters brought to the lights' units

    PreparedCalibration() = default;
    // Reads the masters the settings name and checks them against the light
    // (a header is enough). Throws HDRError, the reader's errors and Cancelled.
    PreparedCalibration(const StackCalibration& settings, const FITS& matching);
    // The same with the settings' bias already read (it is checked against the
    // light but not read again), and with the lights' units when known.
    PreparedCalibration(const StackCalibration& settings, const FITS& matching, const std::optional<FITS>& readBias,
                        const std::optional<LightUnits>& units = std::nullopt);

    // Dark, bias and flat, then the defect repairs, then demosaicing. Throws
    // HDRError when a master does not fit the light, and Cancelled.
    FITS calibrate(FITS light, const LightCalibrationInputs& inputs = {}) const;

    // The group's defect map from its dark and this flat.
    std::optional<CosmeticMap> cosmeticMap(const FITS* dark, bool darkHasBias) const;

    struct FlatLevels {
        std::vector<float> levels;
        std::optional<std::string> note;
    };
    // Throws HDRError for a level that is not positive.
    static FlatLevels levels(const FITS& flat, const std::optional<BayerPattern>& pattern, bool equalize);
    // The sparse samples the levels come from: one list per cell or per channel.
    static std::vector<std::vector<float>> samples(const FITS& image, const std::optional<BayerPattern>& pattern);
};

// The notes joined by one space; nothing for no notes.
std::optional<std::string> nonEmptyJoined(const std::vector<std::string>& notes);

}  // namespace tarvo

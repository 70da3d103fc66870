#pragma once

#include "calibration/stack_input.h"
#include "image/fits.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// What the lights' samples stand for: the camera's units (ADU), or a scale
// of 0 to 1 such as other programs write their masters in.
struct LightUnits {
    bool normalised = false;     // the lights' samples lie within 0 and 1
    float fullScale = 65535;     // the camera's value of 1 on a scale of 0 to 1
    std::filesystem::path file;  // the light judged, read again only for its level
    std::optional<float> knownLevel;

    // The light's sampled level: read from the file once, and only when asked.
    float level() const;

    // From the first light: integer samples are the camera's units; float
    // samples are judged by their level, and only then is the file read.
    // Throws the reader's errors and Cancelled.
    static LightUnits of(const StackLight& light) { return of(light.header, light.url); }
    static LightUnits of(const FITS& header, const std::filesystem::path& file);
};

// Whether every finite sample of a float image lies within 0 and 1 (or
// below 1 for the few a bias has under 0): a master written on a scale of 0 to 1.
bool onUnitScale(const FITS& image);

// A master in the lights' units: on a scale of 0 to 1 beside lights in ADU
// it is multiplied by their full scale, and a note says so, unless a bias,
// dark or dark-flat would then outshine the lights it is part of: such a
// master (of a few ADU, or in units of its own) stays as it is, and a note
// says that too; a bias, dark or dark-flat in ADU beside lights of 0 to 1 is
// refused (HDRError).
FITS inLightUnits(FITS master, StackCalibrationRole role, const LightUnits& lights, std::string_view name,
                  std::vector<std::string>& notes);

// Reads a master of the role, checks its role and brings it to the lights'
// units when they are known. Throws HDRError, the reader's errors and Cancelled.
FITS readCalibrationMaster(const std::filesystem::path& url, StackCalibrationRole role,
                           const std::optional<LightUnits>& lights, std::vector<std::string>& notes);

// The robust level of an image: the median of a strided sample of its
// finite samples; 0 when it has none.
float sampledLevel(const FITS& image);
// The same for another quantile of the strided sample (0.5 is the level).
float sampledQuantile(const FITS& image, double quantile);

// Whether a dark master still holds the bias. A dark said to hold it whose
// level, or whose coldest pixels' level, lies well below the bias's has had
// it taken out already: it is used as a dark without bias, and a note says so.
bool darkHoldsBias(const FITS& dark, bool declared, const FITS* bias, std::string_view name,
                   std::vector<std::string>& notes);

}  // namespace tarvo

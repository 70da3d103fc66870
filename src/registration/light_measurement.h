#pragma once

#include "image/fits.h"
#include "registration/star_detection.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// What the review knows of one light: its stars, their width and shape, its
// sky and noise, the flux of its brightest stars and how much of the field
// they cover; or why it could not be measured.
struct FrameMeasurement {
    std::filesystem::path path;
    double seconds = 0;               // the exposure of the light's group
    int64_t stars = 0;                // candidates found on the luminance; 0 with a problem
    std::optional<double> fwhm;       // median width of the profiled stars, pixels
    std::optional<double> axisRatio;  // median ratio of major to minor axis
    std::optional<double> sky;
    std::optional<double> noise;
    std::optional<double> brightFlux;  // median flux of the brightest profiled stars
    std::optional<std::string> problem;
    int64_t fieldTiles = 0;  // cells of a 4 × 4 grid over the image holding a star
    std::string filter;      // as the light's FILTER card names it, without its blanks; empty without one

    friend bool operator==(const FrameMeasurement&, const FrameMeasurement&) = default;
};

// A light to measure and the exposure of its group.
struct LightFile {
    std::filesystem::path path;
    double seconds = 0;
};

// Calibrates a light read from its file for the given exposure seconds;
// throws HDRError when its masters do not fit.
using LightCalibration = std::function<FITS(const FITS& light, double seconds)>;
// Before each light: how many were measured, how many there are, its file name.
using MeasurementProgress = std::function<void(int64_t index, int64_t total, const std::string& name)>;

// One measurement per light, in order. Lights are calibrated when a
// calibration is given. A light that cannot be read or calibrated gets its
// problem instead of numbers; only Cancelled is thrown.
std::vector<FrameMeasurement> measureLights(std::span<const LightFile> lights, const LightCalibration& calibrate = {},
                                            const MeasurementProgress& progress = {});

// The plane stars are measured on: a mosaic with its red and blue samples
// replaced by the median of their green neighbours, or the image's luminance.
// Throws HDRError for an unusable Bayer pattern, and Cancelled.
FITS qualityLuminance(const FITS& image);

// The second moments of a star within 9 pixels of its centre.
struct StarProfile {
    double width = 0;  // FWHM, pixels
    double ratio = 1;  // major to minor axis, at least 1
    double flux = 0;   // the background-subtracted sum above the threshold
};

// The noise of the plane stars are profiled on, the image's luminance: from
// differences of nearby samples, which neither the stars' light nor a glow
// across the sky raise, as they raise the spread of the sky's samples; the
// fallback where the sky is flat.
float profileNoise(const FITS& image, float fallback);

// The profile of a star on a one- or three-channel image; nothing near the
// edges, on too few background samples or on a single bright pixel. With
// requireUsable, any unusable sample in the star's disc discards it.
std::optional<StarProfile> profileStar(const Star& star, const FITS& image, float noise, bool requireUsable);

}  // namespace tarvo

#pragma once

// How a shorter master on the long master's grid relates to the long one:
// levels, per-channel gains and offsets, peaks, plateaus and the verdict on
// the long exposure. Used while a session is built.

#include "hdr/fusion.h"
#include "image/fits.h"
#include "registration/alignment.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::exposure {

// The measurements of one long and one shorter master.
struct PairMeasurement {
    float signalFloor = 0;
    float signalPeak = 0;
    std::vector<float> longMeans;    // per grid point with every long channel usable
    std::vector<float> shortMaxima;  // per grid point, the brightest usable short sample
    std::vector<std::pair<float, float>> skyNoise;
    std::vector<float> gains;
    // Each gain's relative standard error; infinite where a channel took
    // the others' gain.
    std::vector<double> gainUncertainties;
    std::vector<float> offsets;
    std::vector<float> longPeaks;
    std::vector<float> shortPeaks;
    float referenceWhite = 0;
    std::vector<std::string> warnings;  // in the user's language
};

// Levels, gains, offsets, peaks and the reference white. `shortHadQuality`
// tells whether the shorter master as read carried flags: without them its
// flags count as usable for the reference white even after resampling.
// `resampling` is the alignment the shorter master was resampled with, none
// when it was taken on the long grid: gains and offsets compare the aligned
// samples with long samples spread as that resampling spread them.
// Throws HDRError when the masters do not allow a measurement.
PairMeasurement measurePair(const FITS& longMaster, std::span<const float> aligned,
                            const std::optional<SharedBuffer<uint8_t>>& alignedQuality, bool shortHadQuality,
                            const Alignment* resampling = nullptr);

// The typical and top level of a list of per-point maxima (reordered).
std::pair<float, float> levels(std::vector<float>& maxima);

// The names of the channels where both masters show clipping plateaus: even
// between neighbours and clipped tops by the one rule of image/plateau.h.
std::vector<std::string> sharedPlateaus(const FITS& longMaster, std::span<const float> shortest,
                                        const std::optional<SharedBuffer<uint8_t>>& shortestQuality,
                                        std::span<const float> longPeaks, std::span<const float> shortPeaks);

// The verdict on the long master against the scaled shorter layer.
ExposureAssessment assessExposure(const FITS& longMaster, const IntermediateExposure& shorter, float floor, float span);

// Saturated long samples where a shorter layer has usable data, of known
// saturation or showing no clipped top, make the long exposure recoverable.
bool saturationRecoverable(const FITS& longMaster, std::span<const IntermediateExposure> layers);

// Twice the RMS plus the star width of the worst registration, within 3 to 32.
std::optional<int> suggestedFeather(std::span<const Alignment> checks);

// A declared level tells where a master clipped only when its samples reach
// it. A channel whose samples all stop short of it, at a top that lies flat
// beyond its noise, clipped lower all the same: its samples at that top are
// flagged saturated.
void flagClipBelowDeclaredLevel(FITS& master);

// Whether some sample of the flags has no known saturation level.
bool hasUnknownSaturation(const std::optional<SharedBuffer<uint8_t>>& quality);

// The channel names of the reports: "Mono", or "R", "G", "B".
std::string channelName(int64_t channels, int64_t c);

}  // namespace tarvo::exposure

#pragma once

#include "hdr/fusion.h"
#include "image/fits.h"
#include "registration/alignment.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct HDRPreviewSource;

struct ComposeOptions {
    // Full-resolution pixels per pixel of the session; scales the feather.
    int64_t previewStep = 1;
    // Find the core of the blend zone for `center`.
    bool locateCore = false;
    // Keep a weight map per exposure; only sessions with intermediates have them.
    bool trackExposureWeights = false;
};

// The loaded, checked, aligned and measured masters of one fusion. Every
// field is set once when the session is built; copies share the samples.
struct HDRSession {
    // The default raster limit of previews and the field limit of sources.
    static constexpr int64_t fieldPreviewLimit = 2560;

    FITS longMaster;   // as read: pixels, header, flags
    FITS shortMaster;  // the short master's header alone: its own size, no samples
    Alignment alignment;
    SharedBuffer<float> alignedPixels;  // the short master on the long grid, in its own units
    std::optional<SharedBuffer<uint8_t>> alignedQuality;
    std::vector<float> gains;    // short to long, per channel
    std::vector<float> offsets;  // added after the gain
    float signalFloor = 0;
    float signalPeak = 0;
    float displayBlack = 0;
    float displaySky = 0;
    std::optional<RGBScreenStretch> channelBalance;
    float referenceWhite = 0;
    std::vector<float> longPeaks;
    std::vector<float> shortPeaks;                    // in the short master's units
    std::vector<IntermediateExposure> intermediates;  // longest exposure first
    float shortFloor = 0;
    float shortPeak = 0;
    ExposureAssessment exposureAssessment = ExposureAssessment::uncertain();
    std::vector<std::string> sharedPlateauChannels;
    std::optional<int> suggestedFeather;
    // The short master's alignment, then each intermediate's in the order given.
    std::vector<Alignment> registrationChecks;
    // Non-fatal findings in the user's language, in the order found.
    std::vector<std::string> warnings;

    // Reads, checks, aligns and measures the masters. Throws HDRError,
    // std::system_error for files that cannot be read, and Cancelled.
    static HDRSession load(const std::filesystem::path& longPath, const std::filesystem::path& shortPath,
                           const std::vector<std::filesystem::path>& intermediatePaths = {});
    // The same from two masters already read; `incompleteFilters` tells that
    // some master declared no filter.
    static HDRSession fromMasters(FITS longMaster, FITS shortMaster,
                                  const std::vector<std::filesystem::path>& intermediatePaths = {},
                                  bool incompleteFilters = false);

    // Starting options from the exposure verdict; nothing when it is uncertain.
    std::optional<FusionOptions> suggestedOptions(const FusionOptions& current) const;

    // The fused image of these options.
    FusionOutput compose(const FusionOptions& options, const ComposeOptions& how = {}) const;

    // The registration residuals in the blend zone of a full-resolution output.
    std::optional<BlendAlignment> checkBlendAlignment(const FusionOutput& output) const;

    // A reduced copy for previews: the whole field shrunk, or a crop around
    // the focus at full resolution.
    HDRPreviewSource previewSource(bool close, PixelPoint focus, int64_t detailSide,
                                   int64_t fieldLimit = fieldPreviewLimit) const;

    // The short master as a layer of the cascade.
    IntermediateExposure shortLayer() const;
};

// The blend-zone check on alignments, a long master's size, a mask and a feather.
std::optional<BlendAlignment> inspectBlendAlignment(const std::vector<Alignment>& alignments, int64_t width,
                                                    int64_t height, std::span<const float> mask, double feather);

}  // namespace tarvo

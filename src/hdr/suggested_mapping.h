#pragma once

// The suggested view: the highlight-compressed fusion with an automatic
// asinh stretch that puts the typical sky at a tenth of the display range and
// the brightest usable sample at 0.96.

#include "hdr/display_mapping.h"
#include "hdr/fusion.h"
#include "image/fits.h"
#include "image/preview_image.h"

#include <filesystem>
#include <optional>

namespace tarvo {

struct HDRSession;

class SuggestedHDRMapping {
public:
    // Throws HDRError when the image has too little data or range, and Cancelled.
    explicit SuggestedHDRMapping(const FITS& image, const std::optional<RGBScreenStretch>& balance = std::nullopt);

    double black = 0;
    double white = 0;  // maps to 0.96
    double strength = 0;
    double normalization = 0;
    std::optional<RGBAutoStretch> autoStretch;

    double value(int channel, float v) const;
    RGB rgb(float red, float green, float blue) const;
    // The region at most maximumSide pixels on its longer side, rounded to bytes.
    PreviewImage preview(const FITS& image, const ImageRegion& region, int64_t maximumSide) const;
    void saveTIFF(const std::filesystem::path& path, const FITS& image) const;
};

struct SuggestedHDRPreview {
    FusionOptions options;
    FITS image;  // the full-resolution fusion after local highlight compression
    SuggestedHDRMapping mapping;
    PreviewImage field;   // the whole field, at most 1200 pixels on its longer side
    PreviewImage detail;  // 260 × 260 at full resolution around the core of the blend zone
    std::optional<BlendAlignment> alignment;

    // Throws HDRError and Cancelled.
    static SuggestedHDRPreview of(const HDRSession& session, const FusionOptions& options, bool unlinkedChannels);
};

}  // namespace tarvo

#pragma once

// Previews of a fusion: reduced sources of a session, exact compositions laid
// on their grid, and the 8-bit images with their statistics and readout.

#include "hdr/display_mapping.h"
#include "hdr/fusion.h"
#include "hdr/hdr_session.h"
#include "image/preview_image.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

// The export look a preview imitates.
enum class HDRPreviewLook { compressedFITS, linearFITS, tiff };
inline constexpr std::array allHDRPreviewLooks{HDRPreviewLook::compressedFITS, HDRPreviewLook::linearFITS,
                                               HDRPreviewLook::tiff};
std::string_view rawValue(HDRPreviewLook look);
std::optional<HDRPreviewLook> hdrPreviewLook(std::string_view rawValue);

// The image shown on the right panel.
enum class PreviewMode { hdr, original, shortExposure, mask, difference, contributions };
inline constexpr std::array allPreviewModes{PreviewMode::hdr,  PreviewMode::original,   PreviewMode::shortExposure,
                                            PreviewMode::mask, PreviewMode::difference, PreviewMode::contributions};
std::string_view rawValue(PreviewMode mode);
std::optional<PreviewMode> previewMode(std::string_view rawValue);
// The panel's title in the user's language.
std::string title(PreviewMode mode);

// The full-resolution composition of one set of options laid on a source's grid.
struct FieldComposition {
    FusionOptions options;
    std::optional<FusionOptions> referenceOptions;
    FusionOutput output;
    std::optional<FusionOutput> reference;
    bool compressed = false;
    // The composition after local highlight compression, on the grid.
    std::optional<SharedBuffer<float>> displayPixels;
    std::optional<SharedBuffer<float>> referenceDisplayPixels;

    // Whether it serves these options; a compressed one serves an uncompressed request too.
    bool matches(const FusionOptions& requested, const std::optional<FusionOptions>& requestedReference,
                 bool wantsCompressed) const;
};

struct PreviewSet {
    PreviewImage longImage;  // left panel: the reference composition, else the long exposure
    std::optional<PreviewImage> original;
    PreviewImage hdr;
    std::optional<PreviewImage> shortImage;
    std::optional<PreviewImage> mask;
    std::optional<PreviewImage> difference;
    std::optional<PreviewImage> contributions;
    double peakChangePercent = 0;
    bool hasMaskCoverage = false;
    double blendAreaPercent = 0;
    double shorterWeightPercent = 0;
    bool hitsCoverageBoundary = false;
    std::optional<FusionReadout> readout;
};

// The image of a set that a mode shows, or nothing.
const PreviewImage* image(PreviewMode mode, const std::optional<PreviewSet>& set);

struct PreviewRequest {
    double stretch = 2.2;
    std::optional<FusionOptions> referenceOptions;
    HDRDisplayTone tone{.coreBrightness = 100, .transitionSoftness = 50, .midtones = 0};
    // In full-resolution coordinates; only close sources inspect.
    std::optional<PixelPoint> inspect;
    // An exact composition prepared on this source's grid.
    std::optional<FieldComposition> composed;
    HDRPreviewLook look = HDRPreviewLook::tiff;
    // Absent renders every view.
    std::optional<PreviewMode> mode;
    int64_t rasterLimit = HDRSession::fieldPreviewLimit;
};

// A reduced copy of a session for previews.
struct HDRPreviewSource {
    HDRSession session;  // every pixel array on the reduced grid, every level of the full session
    bool close = false;  // a crop at full resolution, else the whole field
    PixelPoint focus;    // on the reduced grid
    PixelPoint origin;   // full-resolution position of the grid's first pixel
    int64_t detailSide = 0;
    int64_t step = 1;  // full-resolution pixels per reduced pixel along each axis
    // The full-resolution pixel each reduced pixel was taken from: in a
    // shrunk field, the brightest of its block. Samples of exact
    // compositions are taken from the same pixels, so that they line up.
    SharedBuffer<int64_t> positions;

    FieldComposition exactField(const HDRSession& full, const FusionOptions& options,
                                const std::optional<FusionOptions>& referenceOptions) const;
    // Also the compressed display pixels. Throws HDRError and Cancelled.
    FieldComposition exactCompressed(const HDRSession& full, const FusionOptions& options,
                                     const std::optional<FusionOptions>& referenceOptions) const;

    // Every image of the preview; nothing when cancelled.
    std::optional<PreviewSet> compose(const FusionOptions& options, const PreviewRequest& request = {}) const;

    // Full-resolution planar samples on this grid.
    SharedBuffer<float> sample(const SharedBuffer<float>& values, const HDRSession& full) const;
    FusionOutput sampleOutput(const FusionOutput& output, const HDRSession& full) const;
};

// What makePreviews renders.
struct PreviewScene {
    const HDRSession& session;  // the reduced session
    const FusionOutput& output;
    bool close = false;
    double stretch = 2.2;
    std::optional<PixelPoint> focus;  // absent: the output's center
    const FusionOutput* referenceOutput = nullptr;
    HDRDisplayTone tone{.coreBrightness = 100, .transitionSoftness = 50, .midtones = 0};
    int64_t detailSide = 520;
    std::optional<PixelPoint> inspect;  // on the reduced grid
    HDRPreviewLook look = HDRPreviewLook::tiff;
    const SharedBuffer<float>* displayPixels = nullptr;
    const SharedBuffer<float>* referenceDisplayPixels = nullptr;
    std::optional<PreviewMode> mode;
    int64_t rasterLimit = HDRSession::fieldPreviewLimit;
};

// Cuts the shown window, measures it and renders each image; nothing when cancelled.
std::optional<PreviewSet> makePreviews(const PreviewScene& scene);

// The colour of exposure i of count in the contributions view; 0 is the long one.
RGB exposureColor(int64_t index, int64_t count);

// The readout of the 21 × 21 zone around a point of a full-resolution grid
// inside the shown window; nothing outside it.
std::optional<FusionReadout> makeReadout(const HDRSession& session, const FusionOutput& output, PixelPoint point,
                                         const ImageRegion& region);

}  // namespace tarvo

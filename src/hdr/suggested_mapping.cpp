/*
 * Fits a display stretch to an image and draws it as an 8-bit preview or a TIFF. The constructor
 * measures a subsampled median and spread plus the brightest usable sample, and derives the black,
 * white and strength that value() then applies to each sample. Both outputs go through rgb(), so
 * they share one mapping. SuggestedHDRPreview::of() runs the whole chain: fuse, check the
 * alignment, compress the highlights, fit the mapping to the compressed result, then draw the
 * whole field and a detail.
 */
#include "hdr/suggested_mapping.h"

#include "hdr/clamping.h"
#include "hdr/display_tiff.h"
#include "hdr/hdr_session.h"
#include "hdr/highlight_compression.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

constexpr double luminanceSamples = 100'000;
constexpr double whiteLevel = 0.96;
constexpr double skyLevel = 0.1;
constexpr double logHighestStrength = 11.512925464970229;  // ln 10^5

// The largest finite usable sample of every channel.
float topLevel(const FITS& image) {
    const auto count = static_cast<int64_t>(image.pixels.size());
    // Rounds up so that a short last block is still scanned: 600,000 samples make 3 blocks, the
    // last holding 75,712.
    const int64_t blocks = (count + 262'143) / 262'144;
    // Each block writes only its own slot, so the workers need no lock. A block without usable
    // samples leaves minus infinity, which loses every comparison; if all do, the constructor
    // rejects the result.
    std::vector<float> tops(static_cast<size_t>(blocks), -std::numeric_limits<float>::infinity());
    const uint8_t* flags = image.quality ? image.quality->data() : nullptr;
    parallelFor(blocks, [&](Range range) {
        for (const auto block : range) {
            checkCancellation();
            float top = -std::numeric_limits<float>::infinity();
            for (int64_t i = block * 262'144; i < std::min(count, (block + 1) * 262'144); ++i) {
                const float v = image.pixels[static_cast<size_t>(i)];
                if (std::isfinite(v) && (!flags || PixelQuality::isUsable(flags[i]))) top = std::max(top, v);
            }
            tops[static_cast<size_t>(block)] = top;
        }
    });
    float top = -std::numeric_limits<float>::infinity();
    for (const float t : tops) top = std::max(top, t);
    return top;
}

}  // namespace

SuggestedHDRMapping::SuggestedHDRMapping(const FITS& image, const std::optional<RGBScreenStretch>& balance) {
    const int64_t W = image.width, H = image.height, P = image.plane();
    // Strides both axes to keep about 100,000 samples: 6000 × 4000 gives sqrt(240), cut to 15,
    // hence 400 × 267 = 106,800. Below 400,000 pixels the step is 1.
    const auto step = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(P) / luminanceSamples)));
    std::vector<float> samples;
    for (int64_t y = 0; y < H; y += step)
        for (int64_t x = 0; x < W; x += step) {
            const auto i = static_cast<size_t>(y * W + x);
            const float r = image.pixels[i];
            const float g = image.channels == 3 ? image.pixels[i + static_cast<size_t>(P)] : r;
            const float b = image.channels == 3 ? image.pixels[i + 2 * static_cast<size_t>(P)] : r;
            const float L = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            if (std::isfinite(L)) samples.push_back(L);
        }
    if (samples.size() < 32) throw HDRError("Hay demasiado pocos datos válidos para sugerir un estirado.");
    const float median = selectQuantile(samples, 0.5);
    // Overwrites the samples with their distances from the median, so the second quantile is the
    // median absolute deviation.
    for (auto& s : samples) s = std::abs(s - median);
    const float mad = selectQuantile(samples, 0.5);

    const float top = topLevel(image);
    // The negated test also rejects NaN. Requiring top above the median keeps white - black
    // positive for the divisions that follow.
    if (!(std::isfinite(top) && top > median)) throw HDRError("No hay rango suficiente para sugerir un estirado.");
    white = top;
    // 1.4826 turns the deviation into a standard deviation for normal noise, so black lies 2.6 of
    // those below the median: median 100 and mad 2 give about 92.29. The second term keeps black
    // under the median when mad is 0: with top 1100 it gives 99.999.
    black = static_cast<double>(median) - std::max(static_cast<double>(mad) * 1.4826 * 2.6,
                                                   (static_cast<double>(top) - static_cast<double>(median)) * 1e-6);
    const double x = (static_cast<double>(median) - black) / (white - black);
    strength = asinhStrength(x, skyLevel, logHighestStrength);
    // Scales the curve so that a sample equal to white gives exactly 0.96.
    normalization = whiteLevel / std::asinh(strength);
    if (balance) autoStretch = balance->curve(top, 0.25);
}

// With a channel balance the per-channel curve replaces the asinh one, and black, white and
// strength are not used. Otherwise the channel is ignored, samples below black give 0, and those
// far enough above white, such as flagged ones topLevel() skipped, stop at 1.
double SuggestedHDRMapping::value(int channel, float v) const {
    if (autoStretch) return autoStretch->channel(channel, v) * whiteLevel;
    if (!std::isfinite(v)) return 0;
    return std::min(
        std::asinh(strength * std::max((static_cast<double>(v) - black) / (white - black), 0.0)) * normalization, 1.0);
}

RGB SuggestedHDRMapping::rgb(float red, float green, float blue) const {
    return {value(0, red), value(1, green), value(2, blue)};
}

// Picks one source sample per output pixel, without averaging. The region must lie inside the
// image, since its coordinates index the pixels directly.
PreviewImage SuggestedHDRMapping::preview(const FITS& image, const ImageRegion& region, int64_t maximumSide) const {
    // Capped at 1, so a small region is never enlarged; 6000 × 4000 with a limit of 1200 gives
    // 1200 × 800.
    const double g =
        std::min(static_cast<double>(maximumSide) / static_cast<double>(std::max(region.width, region.height)), 1.0);
    const auto rasterWidth = std::max<int64_t>(static_cast<int64_t>(g * static_cast<double>(region.width)), 1);
    const auto rasterHeight = std::max<int64_t>(static_cast<int64_t>(g * static_cast<double>(region.height)), 1);
    const int64_t W = image.width, P = image.plane();
    const bool colour = image.channels == 3;
    std::vector<uint8_t> bytes(static_cast<size_t>(rasterWidth * rasterHeight * 4));
    const auto byte = [](double v) { return static_cast<uint8_t>(std::round(clampedOrLow(v, 0.0, 1.0) * 255)); };
    parallelFor(rasterHeight, [&](Range rows) {
        for (const auto j : rows) {
            if (j % 32 == 0) checkCancellation();
            // Flips vertically: output row 0 reads the region's last stored row. Multiplying
            // before dividing spreads the rows evenly; for 4000 rows drawn as 800 from y = 0, j =
            // 0 reads 3999 and j = 799 reads 4.
            const int64_t y = region.y + region.height - 1 - region.height * j / rasterHeight;
            uint8_t* out = bytes.data() + j * rasterWidth * 4;
            for (int64_t i = 0; i < rasterWidth; ++i) {
                const auto k = static_cast<size_t>(y * W + region.x + region.width * i / rasterWidth);
                const float r = image.pixels[k];
                const RGB v = colour ? rgb(r, image.pixels[k + static_cast<size_t>(P)],
                                           image.pixels[k + 2 * static_cast<size_t>(P)])
                                     : rgb(r, r, r);
                out[4 * i] = byte(v.red);
                out[4 * i + 1] = byte(v.green);
                out[4 * i + 2] = byte(v.blue);
                out[4 * i + 3] = 255;
            }
        }
    });
    auto picture = makePreviewImage(rasterWidth, rasterHeight, bytes);
    if (!picture) throw HDRError("No se pudo dibujar la vista HDR sugerida.");
    return std::move(*picture);
}

void SuggestedHDRMapping::saveTIFF(const std::filesystem::path& path, const FITS& image) const {
    saveDisplayTIFF(path, image, [this](float r, float g, float b) { return rgb(r, g, b); });
}

SuggestedHDRPreview SuggestedHDRPreview::of(const HDRSession& session, const FusionOptions& options,
                                            bool unlinkedChannels) {
    const FusionOutput output = session.compose(options, {.previewStep = 1, .locateCore = true});
    if (!(output.covered > 0)) throw HDRError("La fusión actual no incorpora señal de las exposiciones cortas.");
    auto alignment = session.checkBlendAlignment(output);
    // The mapping must be fitted after this step, because its white is the top of the image that
    // is actually drawn.
    FITS image = compressHDRHighlights(output.image, session.referenceWhite, options.compressionAmount());
    SuggestedHDRMapping mapping(image, unlinkedChannels ? session.channelBalance : std::nullopt);
    const auto field =
        mapping.preview(image, ImageRegion::centred(image.width, image.height, output.center, std::nullopt), 1200);
    // Side and limit are both 260, so the scale is 1 and each pixel shows one sample.
    const auto detail =
        mapping.preview(image, ImageRegion::centred(image.width, image.height, output.center, 260), 260);
    // The image is moved out only here, after both previews have read it.
    return {options, std::move(image), std::move(mapping), field, detail, alignment};
}

}  // namespace tarvo

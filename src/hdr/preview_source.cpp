// Reduced copies of a session for the previews, and the exact compositions
// that replace their quick compositions once the user stops moving a control.

#include "hdr/highlight_compression.h"
#include "hdr/preview.h"
#include "platform/cancellation.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// A half-open rectangle in full-resolution pixels: x1 and y1 lie just outside it, so a width is x1
// - x0.
struct Window {
    int64_t x0, x1, y0, y1;
};

// The planar samples taken at the chosen positions, channel by channel.
template <class T>
SharedBuffer<T> gathered(const SharedBuffer<T>& values, std::span<const int64_t> positions, int64_t fullPlane) {
    const auto reducedPlane = static_cast<int64_t>(positions.size());
    // The number of planes follows from the buffer's size, so the same code serves a one-plane
    // mask and a three-plane image. The positions are offsets within one plane and are reused for
    // each channel, which keeps a reduced pixel's channels at one place.
    const int64_t channels = static_cast<int64_t>(values.size()) / fullPlane;
    auto out = SharedBuffer<T>::uninitialized(static_cast<size_t>(reducedPlane * channels));
    const auto target = out.mutableSpan();
    parallelFor(reducedPlane * channels,
                [&](Range range) {
                    for (const auto k : range) {
                        // With 100 positions, k = 250 gives channel 2 and position 50, read at 2 *
                        // fullPlane + positions[50].
                        const int64_t c = k / reducedPlane, i = k % reducedPlane;
                        target[static_cast<size_t>(k)] =
                            values[static_cast<size_t>(c * fullPlane + positions[static_cast<size_t>(i)])];
                    }
                },
                {.grain = 65'536});
    return out;
}

template <class T>
std::optional<SharedBuffer<T>> gathered(const std::optional<SharedBuffer<T>>& values,
                                        std::span<const int64_t> positions, int64_t fullPlane) {
    // An absent buffer stays absent instead of becoming an empty one.
    if (!values) return std::nullopt;
    return gathered(*values, positions, fullPlane);
}

// Each reduced pixel's full-resolution pixel: the block's brightest long
// sample above a tenth of the span, else its middle.
SharedBuffer<int64_t> chosenPositions(const HDRSession& full, const Window& window, int64_t step, int64_t w,
                                      int64_t h) {
    const FITS& image = full.longMaster;
    const int64_t width = image.width, plane = image.plane();
    auto positions = SharedBuffer<int64_t>::uninitialized(static_cast<size_t>(w * h));
    const auto out = positions.mutableSpan();
    // With a floor of 0.01 and a peak of 1.01, a sample must exceed 0.11 to displace the middle of
    // its block.
    const float bright = full.signalFloor + (full.signalPeak - full.signalFloor) * 0.1f;
    parallelFor(h, [&](Range rows) {
        for (const auto j : rows) {
            if (j % 16 == 0) checkCancellation();
            // Blocks on the lower edge may be shorter than step, so their end is limited to the
            // window.
            const int64_t top = window.y0 + step * j, bottom = std::min(window.y0 + step * (j + 1), window.y1);
            for (int64_t i = 0; i < w; ++i) {
                const int64_t left = window.x0 + step * i, right = std::min(window.x0 + step * (i + 1), window.x1);
                // At step 1 a block is a single pixel and this is the final choice; the search
                // below would have nothing to choose from.
                int64_t chosen = top * width + left;
                if (step > 1) {
                    // The middle is limited as well: in a window from 0 to 10 with step 4, the
                    // last block starts at 8 and its middle, 10, becomes 9.
                    chosen = std::min(top + step / 2, window.y1 - 1) * width + std::min(left + step / 2, window.x1 - 1);
                    float threshold = bright;
                    for (int64_t y = top; y < bottom; ++y)
                        for (int64_t x = left; x < right; ++x)
                            for (int64_t c = 0; c < image.channels; ++c) {
                                const float v = image.pixels[static_cast<size_t>(c * plane + y * width + x)];
                                // The threshold rises with each find, so the block's largest
                                // sample in any channel wins, and the first one met keeps a tie.
                                // Infinite samples are skipped, as they would otherwise beat all
                                // real ones.
                                if (std::isfinite(v) && v > threshold) {
                                    threshold = v;
                                    chosen = y * width + x;
                                }
                            }
                }
                out[static_cast<size_t>(j * w + i)] = chosen;
            }
        }
    });
    return positions;
}

// The full composition of exact previews: full resolution, centre in the middle.
FusionOutput fullComposition(const HDRSession& full, const FusionOptions& options) {
    return full.compose(options, {.previewStep = 1, .locateCore = false, .trackExposureWeights = true});
}

}  // namespace

// A close source is a crop at full scale around the focus; the other kind covers the whole field
// with one pixel per block. Both end up as a list of chosen positions, through which each
// per-pixel buffer is reduced.
HDRPreviewSource HDRSession::previewSource(bool close, PixelPoint focus, int64_t detailSide, int64_t fieldLimit) const {
    const int64_t W = longMaster.width, H = longMaster.height;
    const int64_t width = close ? std::min(detailSide, W) : W;
    const int64_t height = close ? std::min(detailSide, H) : H;
    // Slides the crop back inside the image instead of shrinking it: with W = 1000, a width of 400
    // and a focus at 900, x would be 700 and becomes 600.
    const int64_t x = std::max<int64_t>(std::min(focus.x - width / 2, W - width), 0);
    const int64_t y = std::max<int64_t>(std::min(focus.y - height / 2, H - height), 0);
    const int64_t limit = std::max<int64_t>(fieldLimit, 1);
    // Rounded up, so that the longer side never exceeds the limit: 6000 pixels with a limit of
    // 1600 give step 4 and 1500 reduced pixels, where step 3 would give 2000.
    const int64_t step = close ? 1 : std::max<int64_t>((std::max(W, H) + limit - 1) / limit, 1);
    const int64_t margin = close ? 64 : 0;
    // The margin is cut off at the image's edges, so the focus need not lie in the middle of the
    // window.
    const Window window{std::max<int64_t>(x - margin, 0), std::min(x + width + margin, W),
                        std::max<int64_t>(y - margin, 0), std::min(y + height + margin, H)};
    // Rounded up, so a partial last block still gets a pixel: an extent of 10 with step 4 gives 9
    // / 4 + 1 = 3.
    const int64_t w = (window.x1 - window.x0 - 1) / step + 1;
    const int64_t h = (window.y1 - window.y0 - 1) / step + 1;

    HDRPreviewSource source;
    source.close = close;
    // The focus in reduced pixels, counted from the window's corner, margin included: a focus at
    // 900 with the window at 536 and step 1 becomes 364.
    source.focus = {(focus.x - window.x0) / step, (focus.y - window.y0) / step};
    source.origin = {window.x0, window.y0};
    source.detailSide = detailSide;
    source.step = step;
    // Kept in the source because sample() and sampleOutput() must later read the very same pixels;
    // otherwise an exact composition would not line up with the quick one it replaces.
    source.positions = chosenPositions(*this, window, step, w, h);

    const auto positions = source.positions.span();
    const int64_t plane = longMaster.plane();
    HDRSession& reduced = source.session;
    // Copies the whole session first, so gains, offsets, floors and peaks remain those measured at
    // full resolution. The members with one value per pixel are then replaced; one left out here
    // would no longer fit the reduced size.
    reduced = *this;
    reduced.longMaster = FITS{};
    reduced.longMaster.width = w;
    reduced.longMaster.height = h;
    reduced.longMaster.channels = longMaster.channels;
    reduced.longMaster.pixels = gathered(longMaster.pixels, positions, plane);
    reduced.longMaster.quality = gathered(longMaster.quality, positions, plane);
    reduced.alignedPixels = gathered(alignedPixels, positions, plane);
    reduced.alignedQuality = gathered(alignedQuality, positions, plane);
    // The layers use the positions chosen on the long master, so all exposures of a reduced pixel
    // show the same point of the sky.
    for (auto& layer : reduced.intermediates)
        layer =
            layer.replacingPixels(gathered(layer.pixels, positions, plane), gathered(layer.quality, positions, plane));
    reduced.registrationChecks.clear();
    reduced.warnings.clear();
    return source;
}

SharedBuffer<float> HDRPreviewSource::sample(const SharedBuffer<float>& values, const HDRSession& full) const {
    const FITS& reduced = session.longMaster;
    // Here the positions would be 0, 1, 2 and so on, so the values can be returned as they are.
    // The size has to be compared too, since a crop in the top left corner also has origin 0 and
    // step 1.
    if (origin == PixelPoint{0, 0} && step == 1 && reduced.width == full.longMaster.width &&
        reduced.height == full.longMaster.height)
        return values;
    return gathered(values, positions.span(), full.longMaster.plane());
}

// Starts from a copy of the full output and replaces what depends on the pixel grid: image, mask,
// weights and centre. The rest stays as the full composition computed it.
FusionOutput HDRPreviewSource::sampleOutput(const FusionOutput& output, const HDRSession& full) const {
    const FITS& reduced = session.longMaster;
    const int64_t plane = full.longMaster.plane();
    FusionOutput sampled = output;
    sampled.image = FITS{};
    sampled.image.width = reduced.width;
    sampled.image.height = reduced.height;
    sampled.image.channels = reduced.channels;
    sampled.image.cards = reduced.cards;
    sampled.image.keywords = reduced.keywords;
    sampled.image.pixels = sample(output.image.pixels, full);
    if (output.image.quality) {
        sampled.image.quality = output.image.quality;
        // The same whole-image case as in sample(), in which the quality copied above is already
        // right.
        if (!(origin == PixelPoint{0, 0} && step == 1 && reduced.width == full.longMaster.width &&
              reduced.height == full.longMaster.height))
            sampled.image.quality = gathered(*output.image.quality, positions.span(), plane);
    }
    sampled.mask = sample(output.mask, full);
    for (auto& weights : sampled.intermediateWeights) weights = sample(weights, full);
    if (sampled.shortestWeights) sampled.shortestWeights = sample(*sampled.shortestWeights, full);
    // The focus is already in reduced pixels, as previewSource() stored it, and so fits the
    // sampled image.
    sampled.center = focus;
    return sampled;
}

// Composes at full resolution and samples afterwards, so each preview pixel holds the value the
// full composition has at its position.
FieldComposition HDRPreviewSource::exactField(const HDRSession& full, const FusionOptions& options,
                                              const std::optional<FusionOptions>& referenceOptions) const {
    FieldComposition composition{.options = options,
                                 .referenceOptions = referenceOptions,
                                 .output = sampleOutput(fullComposition(full, options), full)};
    // Equal options would give the same result, so the first output is reused and a second full
    // composition is saved.
    if (referenceOptions)
        composition.reference = *referenceOptions == options
                                    ? composition.output
                                    : sampleOutput(fullComposition(full, *referenceOptions), full);
    return composition;
}

FieldComposition HDRPreviewSource::exactCompressed(const HDRSession& full, const FusionOptions& options,
                                                   const std::optional<FusionOptions>& referenceOptions) const {
    // Compresses the full composition and only then samples it, so the display pixels are those of
    // the full-size result. The display stays empty for options that do not mix exposures.
    const auto prepare = [&](const FusionOptions& o) {
        const FusionOutput composition = fullComposition(full, o);
        // A chance to stop between the two full-size steps, before the compression starts.
        checkCancellation();
        std::optional<SharedBuffer<float>> display;
        if (o.mixesExposures())
            display = sample(
                compressHDRHighlights(composition.image, full.referenceWhite, o.compressionAmount()).pixels, full);
        return std::pair(sampleOutput(composition, full), std::move(display));
    };
    auto [output, display] = prepare(options);
    FieldComposition composition{.options = options,
                                 .referenceOptions = referenceOptions,
                                 .output = std::move(output),
                                 .compressed = true,
                                 .displayPixels = std::move(display)};
    if (referenceOptions) {
        if (*referenceOptions == options) {
            composition.reference = composition.output;
            composition.referenceDisplayPixels = composition.displayPixels;
        } else {
            auto [reference, referenceDisplay] = prepare(*referenceOptions);
            composition.reference = std::move(reference);
            composition.referenceDisplayPixels = std::move(referenceDisplay);
        }
    }
    return composition;
}

// The references must agree as well, and two absent ones do. A compressed composition also serves
// a request without compression, but not the other way round.
bool FieldComposition::matches(const FusionOptions& requested, const std::optional<FusionOptions>& requestedReference,
                               bool wantsCompressed) const {
    return requested == options && requestedReference == referenceOptions && (!wantsCompressed || compressed);
}

}  // namespace tarvo

// The 8-bit images of the two preview panels, with a few blend statistics.

#include "hdr/clamping.h"
#include "hdr/preview.h"
#include "platform/cancellation.h"
#include "platform/localized_text.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tarvo {

namespace {

// A picture the platform could not make: the whole set is absent.
struct Unpaintable {};

// Display values become bytes by truncation.
uint8_t displayByte(double v) { return static_cast<uint8_t>(clampedOrLow(v, 0.0, 1.0) * 255); }

// Which pixel of the reduced grid each raster pixel shows.
struct Raster {
    ImageRegion window;
    double scale = 1;
    int64_t width = 1, height = 1;

    Raster(const ImageRegion& region, int64_t limit) : window(region) {
        // A scale of at least 1 means a small window is never enlarged. A 3000 × 2000 region with
        // a limit of 1200 gets scale 2.5 and a 1200 × 800 raster.
        scale = std::max(static_cast<double>(std::max(region.width, region.height)) / static_cast<double>(limit), 1.0);
        width = std::max<int64_t>(static_cast<int64_t>(static_cast<double>(region.width) / scale), 1);
        height = std::max<int64_t>(static_cast<int64_t>(static_cast<double>(region.height) / scale), 1);
    }
    // Nearest-sample lookup by truncation, without averaging. At scale 2.5 raster columns 0, 1, 2
    // read window columns 0, 2, 5, and the last one, 1199, reads 2997, still inside 3000.
    int64_t column(int64_t i) const { return window.x + static_cast<int64_t>(scale * static_cast<double>(i)); }
    // Raster rows run from the top of the picture, the window's last stored row.
    int64_t row(int64_t j) const {
        return window.y + static_cast<int64_t>(scale * static_cast<double>(height - 1 - j));
    }
};

// Holds references to the scene and its session, so both must outlive the painter. The constructor
// fixes the window and the mappings; paint then renders and measures from them.
class PreviewPainter {
public:
    PreviewPainter(const PreviewScene& scene)
        : scene_(scene),
          session_(scene.session),
          plane_(scene.session.longMaster.plane()),
          width_(scene.session.longMaster.width),
          channels_(scene.session.longMaster.channels),
          span_(scene.session.signalPeak - scene.session.signalFloor),
          main_(scene.session, scene.stretch, scene.tone) {
        const auto& s = scene.session.longMaster;
        const PixelPoint focus = scene.focus.value_or(scene.output.center);
        const int64_t w = scene.close ? std::min(scene.detailSide, s.width) : s.width;
        const int64_t h = scene.close ? std::min(scene.detailSide, s.height) : s.height;
        // Centres the window on the focus, then pushes it back inside the grid. With a width of
        // 1000 and w = 520, a focus at 100 gives x = 0 and one at 900 gives x = 480.
        window_ = {std::max<int64_t>(std::min(focus.x - w / 2, s.width - w), 0),
                   std::max<int64_t>(std::min(focus.y - h / 2, s.height - h), 0), w, h};
        // A mapping that carries the midtones but leaves core brightness and softness at 100 and
        // 50. It serves the long exposure on the left panel, so that midtones affect both panels
        // while the highlight settings do not.
        if (scene.look == HDRPreviewLook::tiff && scene.tone.midtones != 0)
            midtoneOnly_.emplace(scene.session, scene.stretch,
                                 HDRDisplayTone{.coreBrightness = 100,
                                                .transitionSoftness = 50,
                                                .midtones = scene.tone.midtones,
                                                .unlinkedChannels = scene.tone.unlinkedChannels});
        // Engaged exactly when the look is not TIFF; paint relies on this when it dereferences
        // fits_.
        if (scene.look != HDRPreviewLook::tiff) fits_.emplace(scene.session, scene.stretch, scene.tone);
    }

    std::optional<PreviewSet> paint() {
        const auto& scene = scene_;
        // An absent mode asks for all views; otherwise the optional images of other modes stay
        // empty.
        const auto wants = [&](PreviewMode m) { return !scene.mode || *scene.mode == m; };
        const std::span<const float> longPixels = scene.session.longMaster.pixels.span();
        const Raster raster(window_, scene.rasterLimit);
        const bool tiff = scene.look == HDRPreviewLook::tiff;
        const auto withTone = [&](float r, float g, float b) { return main_.rgb(r, g, b, true); };
        const auto linear = [&](const FITSComparisonMapping& m) {
            // Captures the mapping by reference, which holds because fits_ is a member and
            // outlives the returned function.
            return [&m](float r, float g, float b) { return m.rgb(r, g, b); };
        };
        // Both FITS looks ignore the TIFF mapping passed in and use the one FITS mapping, so
        // callers can name their TIFF variant without checking the look.
        const auto tiffOr = [&](auto&& tiffMapping) -> std::function<RGB(float, float, float)> {
            if (!tiff) return linear(*fits_);
            return tiffMapping;
        };

        PreviewSet set;
        std::optional<PreviewImage> longRender;
        // The long exposure is rendered when it fills the left panel or when its own view is
        // wanted. The else branch below depends on the first condition when it dereferences
        // longRender.
        if (!scene.referenceOutput || wants(PreviewMode::original)) {
            const auto mapping = midtoneOnly_
                                     ? std::function<RGB(float, float, float)>([this](float r, float g, float b) {
                                           return midtoneOnly_->rgb(r, g, b, true);
                                       })
                                     : [this](float r, float g, float b) { return main_.rgb(r, g, b, false); };
            longRender = linearImage(raster, longPixels, tiffOr(mapping));
        }
        if (wants(PreviewMode::original)) {
            // The first render is reused unless a TIFF tone is set. In that case the right panel
            // needs the long exposure with the full tone, while longRender has at most the
            // midtones.
            set.original = !tiff || scene.tone.isNeutral() ? longRender : linearImage(raster, longPixels, withTone);
        }
        if (scene.referenceOutput) {
            // Compressed pixels, when present, replace the composition for display alone; the
            // difference view and the statistics keep reading the uncompressed pixels.
            const auto& pixels =
                scene.referenceDisplayPixels ? *scene.referenceDisplayPixels : scene.referenceOutput->image.pixels;
            set.longImage = linearImage(raster, pixels.span(), tiffOr(withTone));
        } else {
            set.longImage = *longRender;
        }
        const auto& result = scene.displayPixels ? *scene.displayPixels : scene.output.image.pixels;
        // Rendered whatever the mode, since the set's hdr image is not optional.
        set.hdr = linearImage(raster, result.span(), tiffOr(withTone));
        if (wants(PreviewMode::shortExposure)) set.shortImage = shortImage(raster, tiffOr(withTone));
        if (wants(PreviewMode::mask)) set.mask = maskImage(raster);
        // The difference and the peak change compare against the reference composition when there
        // is one, else against the long exposure.
        const std::span<const float> base =
            scene.referenceOutput ? scene.referenceOutput->image.pixels.span() : longPixels;
        if (wants(PreviewMode::difference)) set.difference = differenceImage(raster, base);
        // Intermediates come first and the shortest exposure last. contributionsImage colours
        // layers by position, so this order decides which colour each exposure gets.
        std::vector<std::span<const float>> layers;
        layers.reserve(scene.output.intermediateWeights.size() + 1);
        for (const auto& weights : scene.output.intermediateWeights) layers.push_back(weights.span());
        if (scene.output.shortestWeights) layers.push_back(scene.output.shortestWeights->span());
        // Without tracked weights there is nothing to split, and the contributions view stays
        // absent.
        if (wants(PreviewMode::contributions) && !layers.empty())
            set.contributions = contributionsImage(raster, layers);

        // Statistics are filled in for each mode, including those that render few images.
        measure(set, base);
        checkCancellation();
        if (scene.inspect) set.readout = makeReadout(session_, scene.output, *scene.inspect, window_);
        return set;
    }

private:
    template <class Pixel>
    PreviewImage painted(const Raster& raster, Pixel pixel) const {
        // Four bytes a pixel: red, green, blue and an opaque alpha.
        std::vector<uint8_t> bytes(static_cast<size_t>(raster.width * raster.height * 4));
        // Each row writes its own slice of the buffer, so rows need no lock. The pixel callback
        // may run on several threads at once and must not change shared state.
        parallelFor(raster.height, [&](Range rows) {
            for (const auto j : rows) {
                if (j % 16 == 0) checkCancellation();
                const int64_t y = raster.row(j);
                uint8_t* out = bytes.data() + j * raster.width * 4;
                for (int64_t i = 0; i < raster.width; ++i) {
                    // The callback receives an index into the first plane of the reduced grid, not
                    // a raster position.
                    const RGB v = pixel(y * width_ + raster.column(i));
                    out[4 * i] = displayByte(v.red);
                    out[4 * i + 1] = displayByte(v.green);
                    out[4 * i + 2] = displayByte(v.blue);
                    out[4 * i + 3] = 255;
                }
            }
        });
        auto image = makePreviewImage(raster.width, raster.height, bytes);
        if (!image) throw Unpaintable{};
        return std::move(*image);
    }

    PreviewImage linearImage(const Raster& raster, std::span<const float> pixels,
                             const std::function<RGB(float, float, float)>& mapping) const {
        return painted(raster, [&](int64_t i) {
            const float r = pixels[static_cast<size_t>(i)];
            // A single-plane image is shown as grey by repeating its value; reading the planes at
            // i + plane_ would run past its end.
            if (channels_ != 3) return mapping(r, r, r);
            return mapping(r, pixels[static_cast<size_t>(i + plane_)], pixels[static_cast<size_t>(i + 2 * plane_)]);
        });
    }

    PreviewImage shortImage(const Raster& raster, const std::function<RGB(float, float, float)>& mapping) const {
        const auto& pixels = session_.alignedPixels;
        // Gain and offset bring the short exposure onto the long one's scale before mapping, so
        // that both can be compared under the same stretch.
        const auto scaled = [&](int64_t i, int64_t c) {
            const auto k = static_cast<size_t>(c);
            return pixels[static_cast<size_t>(c * plane_ + i)] * session_.gains[k] + session_.offsets[k];
        };
        return painted(raster, [&](int64_t i) {
            const float r = scaled(i, 0);
            if (channels_ != 3) return mapping(r, r, r);
            return mapping(r, scaled(i, 1), scaled(i, 2));
        });
    }

    PreviewImage maskImage(const Raster& raster) const {
        const auto& mask = scene_.output.mask;
        return painted(raster, [&](int64_t i) {
            const double grey = clampedOrLow(static_cast<double>(mask[static_cast<size_t>(i)]), 0.0, 1.0);
            return RGB{grey, grey, grey};
        });
    }

    // The signed channel difference of largest magnitude, 0 when none is finite.
    float change(std::span<const float> result, std::span<const float> base, int64_t i) const {
        float largest = 0;
        for (int64_t c = 0; c < channels_; ++c) {
            const auto k = static_cast<size_t>(c * plane_ + i);
            const float d = result[k] - base[k];
            // Non-finite differences are skipped, so an uncovered channel cannot hide a real
            // change in another. Differences of 0.1, -0.3 and 0.2 return -0.3; on equal magnitudes
            // the earlier channel wins.
            if (std::isfinite(d) && std::abs(d) > std::abs(largest)) largest = d;
        }
        return largest;
    }

    PreviewImage differenceImage(const Raster& raster, std::span<const float> base) const {
        // Two compositions usually differ far less than a composition and the long exposure, so a
        // reference gets twenty times the gain.
        const double k = scene_.referenceOutput ? 5000 : 250;
        const double normal = std::asinh(k);
        const auto result = scene_.output.image.pixels.span();
        return painted(raster, [&](int64_t i) {
            const double x = static_cast<double>(change(result, base, i)) / static_cast<double>(span_);
            // The asinh curve lifts small changes and reaches full brightness at a change of the
            // whole signal span. With k = 250, a change of 0.004 of the span gives asinh(1) /
            // asinh(250), about 0.14.
            const double y = std::min(std::asinh(std::abs(x) * k) / normal, 1.0);
            // Cyan marks a rise and orange a fall, as the view's title says; no change gives
            // black.
            return x >= 0 ? RGB{0.13 * y, 0.84 * y, 1.0 * y} : RGB{1.0 * y, 0.48 * y, 0.1 * y};
        });
    }

    PreviewImage contributionsImage(const Raster& raster, const std::vector<std::span<const float>>& layers) const {
        const auto count = static_cast<int64_t>(layers.size());
        std::vector<RGB> colours;
        // One colour more than there are layers, because index 0 belongs to the long exposure.
        for (int64_t n = 0; n <= count; ++n) colours.push_back(exposureColor(n, count + 1));
        const auto& mask = scene_.output.mask;
        return painted(raster, [&](int64_t i) {
            // The mask is the combined share of the shorter exposures, so the long one gets the
            // remainder. A mask of 0.4 split into 0.1 and 0.3 leaves 0.6 for colour 0.
            const double rest = 1 - static_cast<double>(mask[static_cast<size_t>(i)]);
            RGB v{colours[0].red * rest, colours[0].green * rest, colours[0].blue * rest};
            for (int64_t n = 1; n <= count; ++n) {
                const double share = layers[static_cast<size_t>(n - 1)][static_cast<size_t>(i)];
                v.red += colours[static_cast<size_t>(n)].red * share;
                v.green += colours[static_cast<size_t>(n)].green * share;
                v.blue += colours[static_cast<size_t>(n)].blue * share;
            }
            return RGB{clampedOrLow(v.red, 0.0, 1.0), clampedOrLow(v.green, 0.0, 1.0), clampedOrLow(v.blue, 0.0, 1.0)};
        });
    }

    void measure(PreviewSet& set, std::span<const float> base) const {
        const auto& scene = scene_;
        const auto& mask = scene.output.mask;
        // The exact change costs a pass over all channels of the window, so it is taken when the
        // difference is wanted and the view is close or has a reference. Otherwise the
        // composition's own maxDelta stands in.
        const bool exactChange = (!scene.mode || *scene.mode == PreviewMode::difference) &&
                                 (scene.close || scene.referenceOutput != nullptr);
        const auto result = scene.output.image.pixels.span();
        int64_t count = 0;
        double sum = 0;
        float largest = 0;
        // Walks the window at grid resolution, not the raster, so the figures do not depend on the
        // raster limit.
        for (int64_t y = window_.y; y < window_.y + window_.height; ++y) {
            if ((y - window_.y) % 32 == 0) checkCancellation();
            for (int64_t x = window_.x; x < window_.x + window_.width; ++x) {
                const int64_t i = y * width_ + x;
                const float m = mask[static_cast<size_t>(i)];
                // Any positive weight counts towards the area, while the sum keeps its size. In a
                // window of 100 pixels, 20 of them at 0.5 give a blend area of 20% and a shorter
                // weight of 10%.
                if (m > 0) {
                    ++count;
                    sum += m;
                }
                if (exactChange) largest = std::max(largest, std::abs(change(result, base, i)));
            }
        }
        const double changed = exactChange ? largest : scene.output.maxDelta;
        const auto pixels = static_cast<double>(window_.width * window_.height);
        set.peakChangePercent = changed * 100 / static_cast<double>(span_);
        set.hasMaskCoverage = count > 0;
        set.blendAreaPercent = static_cast<double>(count) * 100 / pixels;
        set.shorterWeightPercent = sum * 100 / pixels;
        // Taken from the whole composition, so it can be set by pixels outside a close window.
        set.hitsCoverageBoundary = scene.output.unavailable > 0;
    }

    // The mappings and the window below are built once and only read while painting, which lets
    // the parallel rows share them.
    const PreviewScene& scene_;
    const HDRSession& session_;
    int64_t plane_, width_, channels_;
    float span_;
    HDRDisplayMapping main_;
    std::optional<HDRDisplayMapping> midtoneOnly_;
    std::optional<FITSComparisonMapping> fits_;
    ImageRegion window_;
};

}  // namespace

std::string_view rawValue(HDRPreviewLook look) {
    // hdrPreviewLook compares against these exact texts, so changing one makes text written
    // earlier unrecognised.
    switch (look) {
        case HDRPreviewLook::compressedFITS:
            return "FITS con compresión local";
        case HDRPreviewLook::linearFITS:
            return "FITS lineal";
        case HDRPreviewLook::tiff:
            return "TIFF";
    }
    return "TIFF";
}

std::optional<HDRPreviewLook> hdrPreviewLook(std::string_view text) {
    // Matching is exact, and a look missing from the array could not be found here. Unknown text
    // returns nothing instead of a default.
    for (const auto look : allHDRPreviewLooks)
        if (rawValue(look) == text) return look;
    return std::nullopt;
}

std::string_view rawValue(PreviewMode mode) {
    switch (mode) {
        case PreviewMode::hdr:
            return "HDR";
        case PreviewMode::original:
            return "Larga";
        case PreviewMode::shortExposure:
            return "Corta";
        case PreviewMode::mask:
            return "Máscara";
        case PreviewMode::difference:
            return "Diferencia";
        case PreviewMode::contributions:
            return "Aportes";
    }
    return "HDR";
}

std::optional<PreviewMode> previewMode(std::string_view text) {
    // The same exact match as for looks, over allPreviewModes.
    for (const auto mode : allPreviewModes)
        if (rawValue(mode) == text) return mode;
    return std::nullopt;
}

std::string title(PreviewMode mode) {
    // Unlike rawValue, these texts are for display and pass through localizedKey. The mask and
    // difference titles explain colours chosen in maskImage and differenceImage, so they must
    // change together.
    switch (mode) {
        case PreviewMode::hdr:
            return localizedKey("Resultado HDR");
        case PreviewMode::original:
            return localizedKey("Exposición larga");
        case PreviewMode::shortExposure:
            return localizedKey("Exposición corta alineada");
        case PreviewMode::mask:
            return localizedKey("Máscara · blanco = toma corta");
        case PreviewMode::difference:
            return localizedKey("HDR frente a larga · cian sube, naranja baja");
        case PreviewMode::contributions:
            return localizedKey("Aporte de cada exposición");
    }
    return {};
}

const PreviewImage* image(PreviewMode mode, const std::optional<PreviewSet>& set) {
    if (!set) return nullptr;
    // Takes the optional by reference because the result points into the set; a copy would leave
    // the pointer dangling. The caller must keep the set alive and unchanged while using it.
    const auto optional = [](const std::optional<PreviewImage>& i) { return i ? &*i : nullptr; };
    switch (mode) {
        case PreviewMode::hdr:
            return &set->hdr;
        case PreviewMode::original:
            return optional(set->original);
        case PreviewMode::shortExposure:
            return optional(set->shortImage);
        case PreviewMode::mask:
            return optional(set->mask);
        case PreviewMode::difference:
            return optional(set->difference);
        case PreviewMode::contributions:
            return optional(set->contributions);
    }
    return nullptr;
}

RGB exposureColor(int64_t index, int64_t count) {
    // Spreads the exposures over a hue circle of six parts but stops at 4.75, so the last colour
    // does not come back to the first one's red. The lower bound of 1 avoids dividing by zero for
    // a single exposure.
    const double c = static_cast<double>(index) * 4.75 / static_cast<double>(std::max<int64_t>(count - 1, 1));
    const double f = std::fmod(c, 2.0);
    // A triangle wave that raises or lowers the one channel changing within each part. For three
    // exposures the positions are 0, 2.375 and 4.75, giving {1, 0, 0.1}, {0.1, 1, 0.375} and
    // {0.75, 0.1, 1}.
    const double x = 1 - std::abs(f - 1);
    const double whole = std::trunc(c);
    if (whole == 0) return {1, x, 0.1};
    if (whole == 1) return {x, 1, 0.1};
    if (whole == 2) return {0.1, 1, x};
    if (whole == 3) return {0.1, x, 1};
    return {x, 0.1, 1};
}

std::optional<PreviewSet> makePreviews(const PreviewScene& scene) {
    try {
        // Building the painter is inside the try block too. Cancellation and an image that could
        // not be made both end as nothing, and a partly filled set is never returned; other
        // exceptions pass through.
        return PreviewPainter(scene).paint();
    } catch (const Cancelled&) {
        return std::nullopt;
    } catch (const Unpaintable&) {
        return std::nullopt;
    }
}

std::optional<PreviewSet> HDRPreviewSource::compose(const FusionOptions& options, const PreviewRequest& request) const {
    const bool hasIntermediates = !session.intermediates.empty();
    // Moves the point from full-resolution to grid coordinates. Subtracting the origin is enough
    // because a close source has one grid pixel per full pixel; a whole-field source drops the
    // point.
    const std::optional<PixelPoint> inspect =
        close && request.inspect
            ? std::optional(PixelPoint{request.inspect->x - origin.x, request.inspect->y - origin.y})
            : std::nullopt;
    // The readout tells each exposure's share, so an inspected point needs the weights too.
    const bool trackWeights =
        hasIntermediates && (!request.mode || *request.mode == PreviewMode::contributions || inspect.has_value());
    try {
        // A prepared composition is used as it stands, without comparing its options, so the
        // caller must have checked that it matches.
        const FusionOutput output =
            request.composed ? request.composed->output
                             : session.compose(options, {.previewStep = step, .trackExposureWeights = trackWeights});
        std::optional<FusionOutput> reference;
        // The prepared reference comes first. If the requested reference has the same options as
        // the result, the output is reused instead of being composed twice; otherwise it is
        // composed without weights, since only its pixels are read.
        if (request.composed && request.composed->reference)
            reference = request.composed->reference;
        else if (request.referenceOptions)
            reference = *request.referenceOptions == options
                            ? output
                            : session.compose(*request.referenceOptions, {.previewStep = step});
        // Compressed pixels exist only in a prepared composition. Without one, the compressed look
        // shows the uncompressed result through the FITS mapping.
        const bool compressedLook = request.look == HDRPreviewLook::compressedFITS && request.composed;
        const SharedBuffer<float>* display =
            compressedLook && request.composed->displayPixels ? &*request.composed->displayPixels : nullptr;
        const SharedBuffer<float>* referenceDisplay = compressedLook && request.composed->referenceDisplayPixels
                                                          ? &*request.composed->referenceDisplayPixels
                                                          : nullptr;
        // The scene points to output and reference, locals that live until makePreviews returns;
        // the finished set keeps no pointer to them.
        return makePreviews({.session = session,
                             .output = output,
                             .close = close,
                             .stretch = request.stretch,
                             .focus = focus,
                             .referenceOutput = reference ? &*reference : nullptr,
                             .tone = request.tone,
                             .detailSide = detailSide,
                             .inspect = inspect,
                             .look = request.look,
                             .displayPixels = display,
                             .referenceDisplayPixels = referenceDisplay,
                             .mode = request.mode,
                             .rasterLimit = request.rasterLimit});
    } catch (const Cancelled&) {
        // makePreviews handles its own cancellation, so this covers the session.compose calls
        // above.
        return std::nullopt;
    }
}

}  // namespace tarvo

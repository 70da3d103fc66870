/*
 * Derives luminance and clipping evidence from a decoded image, and wraps raw bytes as a preview
 * picture. The plateau search runs in passes over all planes together: find the largest finite
 * sample, collect the indices equal to it, then test whether they touch one another. An empty
 * result means no evidence was found, not an error.
 */
#include "image/fits.h"
#include "image/plateau.h"
#include "image/preview_image.h"

#include <cmath>
#include <unordered_set>

namespace tarvo {

namespace {
// Collection stops here, so a reported plateau count of 200,001 means at least that many.
constexpr int64_t plateauCollectLimit = 200'001;
constexpr int64_t plateauNeighbourLimit = 20'000;
constexpr int64_t minimumPlateauSamples = 4;
}  // namespace

SharedBuffer<float> FITS::luminance() const {
    // Anything but three channels shares the existing pixel buffer instead of computing a new one.
    if (channels != 3) return pixels;
    const int64_t n = plane();
    auto out = SharedBuffer<float>::uninitialized(static_cast<size_t>(n));
    const auto lum = out.mutableSpan();
    const auto r = planeSpan(0);
    const auto g = planeSpan(1);
    const auto b = planeSpan(2);
    parallelFor(height, [&](Range rows) {
        for (int64_t i = rows.start * width; i < rows.stop * width; ++i) {
            const auto k = static_cast<size_t>(i);
            // This order of additions is part of the result.
            lum[k] = ((g[k] + (r[k] + g[k])) + b[k]) * 0.25f;
        }
    });
    return out;
}

std::optional<FITS::Plateau> FITS::saturationPlateau() const {
    const auto samples = pixels.span();
    float maximum = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (const float v : samples) {
        if (std::isfinite(v) && (!any || v > maximum)) {
            maximum = v;
            any = true;
        }
    }
    // An image with no finite sample, or whose peak is zero or negative, has no plateau.
    if (!any || !(maximum > 0)) return std::nullopt;

    std::vector<int64_t> indices;
    bool scannedAll = true;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != maximum) continue;
        indices.push_back(static_cast<int64_t>(i));
        if (static_cast<int64_t>(indices.size()) == plateauCollectLimit) {
            scannedAll = i + 1 == samples.size();
            break;
        }
    }
    if (scannedAll && static_cast<int64_t>(indices.size()) < minimumPlateauSamples) return std::nullopt;

    const auto members = std::min<size_t>(indices.size(), plateauNeighbourLimit);
    // Only the first 20,000 indices take part, so a neighbour collected later does not count.
    const std::unordered_set<int64_t> set(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(members));
    // Samples equal to the maximum beside one another are a top flat beyond
    // any noise: the evidence of a clip where no level is declared.
    const PlanarGrid grid{width, height};
    const auto inSet = [&](std::optional<int64_t> k) { return k && set.contains(*k); };
    int withNeighbour = 0;
    for (size_t m = 0; m < members && withNeighbour < 2; ++m) {
        const int64_t f = indices[m];
        // Looking only right and below credits a pair once, to its earlier sample. One isolated
        // pair therefore scores 1 and fails, while three in a row score 2 and pass.
        const bool neighbour =
            inSet(grid.right(f, 1)) || inSet(grid.below(f, 1)) || inSet(grid.right(f, 2)) || inSet(grid.below(f, 2));
        if (neighbour) ++withNeighbour;
    }
    if (withNeighbour < 2) return std::nullopt;
    return Plateau{maximum, static_cast<int64_t>(indices.size())};
}

std::optional<PreviewImage> makePreviewImage(int64_t width, int64_t height, std::span<const uint8_t> bytes) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto needed = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    // Four bytes per pixel: 640 by 480 needs 1,228,800. Surplus bytes at the end are dropped.
    if (bytes.size() < needed) return std::nullopt;
    return PreviewImage{width, height,
                        std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(needed))};
}

}  // namespace tarvo

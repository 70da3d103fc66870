/*
 * Finds the image's own star near each reference star, fits its profile, and condenses the fits
 * into one typical width and axis ratio. Reference positions are carried into the image by the
 * transform, and measured widths are brought back to reference scale, so images at different
 * scales compare. Per-star shapes keep the reference order, which lets one image's list be matched
 * with another's by index before both are summarised.
 */
#include "registration/stack_star_profile.h"

#include "platform/cancellation.h"
#include "registration/light_measurement.h"
#include "registration/order_statistics.h"

#include <limits>
#include <vector>

namespace tarvo {

namespace {

constexpr double matchRadius2 = 2.25;  // 1.5 pixels
constexpr size_t mostProfiles = 48;
constexpr size_t fewestProfiles = 8;

// The shapes at the reference stars in order, until `enough` are found.
std::vector<std::optional<StarShape>> shapesAt(const FITS& image, const StarField& field,
                                               std::span<const Star> reference, const Alignment& transform,
                                               size_t enough) {
    // Length of one reference pixel in the image: at scale 2, a fitted width of 6 becomes 3 below.
    const double scale = std::hypot(transform.a, transform.b);
    std::vector<char> used(field.stars.size(), 0);
    std::vector<std::optional<StarShape>> shapes(reference.size());
    const float noise = profileNoise(image, field.noise);
    size_t found = 0;
    for (size_t k = 0; k < reference.size() && found < enough; ++k) {
        checkCancellation();
        const auto p = transform.point({reference[k].x, reference[k].y});
        std::optional<size_t> nearest;
        // Starting at the limit makes it the search radius too; a star exactly 1.5 pixels away is
        // rejected.
        double nearestDistance = matchRadius2;
        for (size_t i = 0; i < field.stars.size(); ++i) {
            if (used[i]) continue;
            const double dx = field.stars[i].x - p.x, dy = field.stars[i].y - p.y;
            const double d = dx * dx + dy * dy;
            if (d < nearestDistance) {
                nearest = i;
                nearestDistance = d;
            }
        }
        if (!nearest) continue;
        const auto profile = profileStar(field.stars[*nearest], image, noise, true);
        if (!profile) continue;
        // Claimed only after a successful fit, so no star is counted twice, while a failed one
        // stays available to later reference stars.
        used[*nearest] = 1;
        shapes[k] = StarShape{.fwhm = profile->width / scale, .axisRatio = profile->ratio};
        ++found;
    }
    return shapes;
}

}  // namespace

std::optional<StackStarProfile> measureStackStarProfile(const FITS& image, const StarField& field,
                                                        std::span<const Star> reference, const Alignment& transform) {
    return profileOfShapes(shapesAt(image, field, reference, transform, mostProfiles));
}

std::vector<std::optional<StarShape>> measureStarShapes(const FITS& image, const StarField& field,
                                                        std::span<const Star> reference, const Alignment& transform) {
    // No cap, so every reference star is tried and the result can be intersected with other lists.
    return shapesAt(image, field, reference, transform, std::numeric_limits<size_t>::max());
}

std::optional<StackStarProfile> profileOfShapes(std::span<const std::optional<StarShape>> shapes,
                                                std::span<const std::optional<StarShape>> common) {
    std::vector<double> widths, ratios;
    for (size_t k = 0; k < shapes.size() && widths.size() < mostProfiles; ++k) {
        // An empty `common` means no filter; otherwise an index beyond its end counts as absent.
        if (!shapes[k] || (!common.empty() && (k >= common.size() || !common[k]))) continue;
        widths.push_back(shapes[k]->fwhm);
        ratios.push_back(shapes[k]->axisRatio);
    }
    // Also guarantees that the medians below have values to work on.
    if (widths.size() < fewestProfiles) return std::nullopt;
    return StackStarProfile{
        .fwhm = *meanMedian(widths), .axisRatio = *meanMedian(ratios), .count = static_cast<int64_t>(widths.size())};
}

}  // namespace tarvo

#include "registration/stack_star_profile.h"

#include "platform/cancellation.h"
#include "registration/light_measurement.h"
#include "registration/order_statistics.h"

#include <vector>

namespace tarvo {

namespace {

constexpr double matchRadius2 = 2.25;  // 1.5 pixels
constexpr size_t mostProfiles = 48;
constexpr size_t fewestProfiles = 8;

}  // namespace

std::optional<StackStarProfile> measureStackStarProfile(const FITS& image, const StarField& field,
                                                        std::span<const Star> reference, const Alignment& transform) {
    const double scale = std::hypot(transform.a, transform.b);
    std::vector<char> used(field.stars.size(), 0);
    std::vector<double> widths, ratios;
    for (const auto& r : reference) {
        checkCancellation();
        const auto p = transform.point({r.x, r.y});
        std::optional<size_t> nearest;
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
        const auto profile = profileStar(field.stars[*nearest], image, field.noise, true);
        if (!profile) continue;
        used[*nearest] = 1;
        widths.push_back(profile->width / scale);
        ratios.push_back(profile->ratio);
        if (widths.size() == mostProfiles) break;
    }
    if (widths.size() < fewestProfiles) return std::nullopt;
    return StackStarProfile{
        .fwhm = *meanMedian(widths), .axisRatio = *meanMedian(ratios), .count = static_cast<int64_t>(widths.size())};
}

}  // namespace tarvo

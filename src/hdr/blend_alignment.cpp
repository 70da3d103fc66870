// How well the shorter exposures are registered where they are mixed in: a
// small misalignment nobody sees in the sky becomes a coloured halo around
// bright stars in the blend zone.

#include "hdr/hdr_session.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// A residual counts when some mask value within this share lies near it.
constexpr float blendZoneShare = 0.05f;
// An alignment with fewer residuals near the blend zone is left out of both the figures and the
// verdict.
constexpr size_t fewestResiduals = 3;

// Scans the square of `reach` pixels around the residual, row by row in the mask, and stops at the
// first value above the share.
bool nearBlendZone(const AlignmentResidual& residual, int64_t width, int64_t height, std::span<const float> mask,
                   int64_t reach) {
    const double cx = std::round(residual.x), cy = std::round(residual.y);
    // std::clamp would pass a NaN on, and casting that to an integer is undefined.
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    // Limited in double before the cast, so that a wild position cannot overflow.
    const auto limit = [](double v, int64_t low, int64_t high) {
        return static_cast<int64_t>(std::clamp(v, static_cast<double>(low), static_cast<double>(high)));
    };
    // The low end may reach `width` and the high end -1, so a window wholly outside the image is
    // empty instead of sticking to the border. For cx = -50 and reach 5, x0 is 0 and x1 is -1, and
    // the loop does not run.
    const int64_t x0 = limit(cx - static_cast<double>(reach), 0, width),
                  x1 = limit(cx + static_cast<double>(reach), -1, width - 1);
    const int64_t y0 = limit(cy - static_cast<double>(reach), 0, height),
                  y1 = limit(cy + static_cast<double>(reach), -1, height - 1);
    for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x)
            if (mask[static_cast<size_t>(y * width + x)] > blendZoneShare) return true;
    return false;
}

}  // namespace

std::optional<BlendAlignment> inspectBlendAlignment(const std::vector<Alignment>& alignments, int64_t width,
                                                    int64_t height, std::span<const float> mask, double feather) {
    struct Group {
        std::vector<double> distances;
        double limit;
    };
    std::vector<Group> groups;
    for (const auto& alignment : alignments) {
        const double starWidth = alignment.typicalStarWidth.value_or(3);
        const double radius = std::ceil(starWidth + feather);
        // A star width of 3 with feather 10 reaches 13 pixels. A NaN radius fails the first
        // comparison and gives 2, and a huge one stops at a million before the cast.
        const int64_t reach = radius > 2 ? (radius < 1e6 ? static_cast<int64_t>(radius) : int64_t{1'000'000}) : 2;
        // The tolerated distance grows with the stars: 1.2 for a width of 3, and no less than 0.9
        // for narrow ones.
        Group group{{}, std::max(0.4 * starWidth, 0.9)};
        for (const auto& residual : alignment.residuals)
            if (std::isfinite(residual.distance) && nearBlendZone(residual, width, height, mask, reach))
                group.distances.push_back(residual.distance);
        if (group.distances.size() >= fewestResiduals) groups.push_back(std::move(group));
    }
    if (groups.empty()) return std::nullopt;

    BlendAlignment result;
    double squares = 0;
    for (const auto& group : groups) {
        result.samples += static_cast<int64_t>(group.distances.size());
        for (const double d : group.distances) squares += d * d;
    }
    // Pooled over all kept alignments. Each holds at least three distances, so the divisor is not
    // zero.
    result.rms = std::sqrt(squares / static_cast<double>(result.samples));
    for (auto& group : groups) {
        auto sorted = group.distances;
        std::ranges::sort(sorted);
        // For an even count this is the upper of the two middle values.
        const double median = sorted[sorted.size() / 2];
        const auto above = std::ranges::count_if(sorted, [&](double d) { return d > group.limit; });
        // The count matters for three or four residuals. With limit 1.2, the distances 1.0, 1.3
        // and 1.5 have a median of 1.3, but just two lie above, so they raise no concern.
        if (group.limit < median && above > 2) {
            result.concerning = true;
            break;
        }
    }
    return result;
}

std::optional<BlendAlignment> HDRSession::checkBlendAlignment(const FusionOutput& output) const {
    if (!output.options.mixesExposures() || !(output.covered > 0)) return std::nullopt;
    // The mask is indexed with the long master's width and height, so it has to cover that same
    // grid.
    return inspectBlendAlignment(registrationChecks, longMaster.width, longMaster.height, output.mask.span(),
                                 output.options.feather);
}

}  // namespace tarvo

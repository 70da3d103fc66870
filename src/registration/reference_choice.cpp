/*
 * Filters the measurements down to usable lights of one exposure, then ranks those whose star
 * count and field coverage hold up against the group's own. Both thresholds come from the
 * candidates, so all are gathered before the ranking pass.
 */
#include "registration/reference_choice.h"

#include "platform/text.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

constexpr int64_t fewestStars = 8;
constexpr int64_t fewestTiles = 3;
constexpr double shareOfMedianStars = 0.55;

bool isCandidate(const FrameMeasurement& m, std::span<const std::filesystem::path> lights, double seconds) {
    // The exposure must match exactly. Both optionals are tested here, which lets score()
    // dereference them unchecked.
    return std::ranges::find(lights, m.path) != lights.end() && m.seconds == seconds && !m.problem &&
           m.stars >= fewestStars && m.fieldTiles >= fewestTiles && m.fwhm && std::isfinite(*m.fwhm) && *m.fwhm > 0 &&
           m.axisRatio && std::isfinite(*m.axisRatio) && *m.axisRatio >= 1;
}

// Lower is better: a width of 3 at axis ratio 1.44 scores 3.6 and loses to a round 3.5.
double score(const FrameMeasurement& m) { return *m.fwhm * std::sqrt(*m.axisRatio); }

// Sharper and rounder first; then more of the field covered; then the path
// in code-point order of its canonical form, so that the list's order never
// decides.
bool better(const FrameMeasurement& m, const FrameMeasurement& best) {
    const double a = score(m), b = score(best);
    if (a != b) return a < b;
    if (m.fieldTiles != best.fieldTiles) return m.fieldTiles > best.fieldTiles;
    return toNFC(m.path.string()) < toNFC(best.path.string());
}

}  // namespace

std::optional<FrameMeasurement> preferredRegistrationReference(std::span<const std::filesystem::path> lights,
                                                               double seconds,
                                                               std::span<const FrameMeasurement> measurements) {
    std::vector<const FrameMeasurement*> candidates;
    for (const auto& m : measurements) {
        if (isCandidate(m, lights, seconds)) candidates.push_back(&m);
    }
    if (candidates.empty()) return std::nullopt;

    int64_t maxTiles = 0;
    std::vector<double> stars;
    for (const auto* m : candidates) {
        maxTiles = std::max(maxTiles, m->fieldTiles);
        stars.push_back(static_cast<double>(m->stars));
    }
    // Never empty here, since the early return leaves at least one candidate.
    const double medianStars = *meanMedian(stars);
    // Three quarters of the widest coverage, rounded up: 9 tiles require 7.
    const int64_t requiredTiles = std::max(fewestTiles, (3 * maxTiles + 3) / 4);

    const FrameMeasurement* best = nullptr;
    for (const auto* m : candidates) {
        if (m->fieldTiles < requiredTiles || !(static_cast<double>(m->stars) >= shareOfMedianStars * medianStars))
            continue;
        if (!best || better(*m, *best)) best = m;
    }
    // Reached when the light covering most tiles has too few stars and the others too few tiles.
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace tarvo

// Lights graded against the medians of their exposure group: wide stars
// point to defocus, elongated ones to trailing, fewer or fainter ones to cloud.

#include "registration/light_grading.h"

#include "platform/localized_text.h"
#include "platform/text.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

// Serves twice: a light below it is left out of its group's medians and is also graded as having
// too few stars.
constexpr int64_t fewestStars = 6;
constexpr size_t fewestUsableLights = 4;

constexpr std::string_view suitable = "Apta";
constexpr std::string_view separator = " · ";
constexpr std::string_view fewStars = "Pocas estrellas";
constexpr std::string_view wideStars = "Estrellas anchas · posible desenfoque";
constexpr std::string_view elongatedStars = "Estrellas alargadas · posible arrastre o golpe";
constexpr std::string_view fewerStars = "Menos estrellas · posible nube";
constexpr std::string_view fainterStars = "Estrellas débiles · posible nube";
constexpr std::string_view starsAndSignalLost = "Pérdida de estrellas y señal · posible nube";

// The medians of one exposure group.
struct ExposureReference {
    std::optional<double> width;
    std::optional<double> ratio;
    std::optional<double> count;
    std::optional<double> flux;
};

ExposureReference referenceOf(const std::vector<const FrameMeasurement*>& group) {
    std::vector<const FrameMeasurement*> usable;
    for (const auto* m : group) {
        if (!m->problem && m->stars >= fewestStars) usable.push_back(m);
    }
    // Too small a group gives no medians at all. Its lights are then judged on a reported problem,
    // the number of stars and the hard elongation limit alone.
    if (usable.size() < fewestUsableLights) return {};
    std::vector<double> widths, ratios, counts, fluxes;
    for (const auto* m : usable) {
        // A light may lack some of its figures, so the lists can differ in length and each median
        // rests on the lights that have that figure.
        if (m->fwhm) widths.push_back(*m->fwhm);
        if (m->axisRatio) ratios.push_back(*m->axisRatio);
        counts.push_back(static_cast<double>(m->stars));
        if (m->brightFlux) fluxes.push_back(*m->brightFlux);
    }
    return {meanMedian(widths), meanMedian(ratios), meanMedian(counts), meanMedian(fluxes)};
}

std::vector<std::string> reasonsAgainst(const FrameMeasurement& m, const ExposureReference& R, QualityPreset preset) {
    // A reported problem or too few stars ends the grading with that single reason, before the
    // remaining figures are compared.
    if (m.problem) return {*m.problem};
    if (m.stars < fewestStars) return {std::string(fewStars)};
    const auto L = limits(preset);
    std::vector<std::string> reasons;
    // Taking the larger threshold means both margins must be exceeded. For the standard preset a
    // median of 2 gives max(2.8, 2.65) = 2.8, while 1.5 gives max(2.1, 2.15) = 2.15, so the fixed
    // margin protects groups with narrow stars.
    if (m.fwhm && R.width && *m.fwhm > std::max(L.width * *R.width, *R.width + L.widthDelta))
        reasons.emplace_back(wideStars);
    if (m.axisRatio) {
        // The hard limit needs no group, so it also works when the medians are missing. The
        // relative one adapts: for the standard preset a median ratio of 1.2 gives max(1.35, 1.44)
        // = 1.44.
        const bool hard = *m.axisRatio >= hardAxisLimit(preset);
        const bool relative = R.ratio && *m.axisRatio > std::max(L.axis, *R.ratio + L.axisDelta);
        if (hard || relative) reasons.emplace_back(elongatedStars);
    }
    // For the standard preset and a median of 100 stars, a light with 55 is flagged and one with
    // 57 is not.
    const bool fewer = R.count && static_cast<double>(m.stars) < L.stars * *R.count;
    // A median that is not positive cannot serve as a base for a fraction, so it disables the
    // test.
    const bool fainter = R.flux && *R.flux > 0 && m.brightFlux && *m.brightFlux < L.flux * *R.flux;
    // Losing both gives one combined reason in place of the two separate ones.
    if (fewer && fainter) {
        reasons.emplace_back(starsAndSignalLost);
    } else if (fewer) {
        reasons.emplace_back(fewerStars);
    } else if (fainter) {
        reasons.emplace_back(fainterStars);
    }
    return reasons;
}

// A missing figure compares as worse than any finite one, for figures where smaller is better.
double orInfinity(const std::optional<double>& value) {
    return value.value_or(std::numeric_limits<double>::infinity());
}

}  // namespace

std::string_view rawValue(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::lenient:
            return "Tolerante";
        case QualityPreset::standard:
            return "Estándar";
        case QualityPreset::strict:
            return "Estricto";
    }
    return {};
}

// Matches the exact text that `rawValue` returns, accents and capitals included.
std::optional<QualityPreset> qualityPreset(std::string_view text) {
    for (const auto preset : allQualityPresets) {
        if (rawValue(preset) == text) return preset;
    }
    return std::nullopt;
}

// `width` and `axis` set upper thresholds, while `stars` and `flux` are the lowest accepted
// fractions of the median. A stricter preset therefore lowers the first kind and raises the
// second.
QualityLimits limits(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::lenient:
            return {.width = 1.6, .widthDelta = 0.95, .axis = 1.48, .axisDelta = 0.35, .stars = 0.44, .flux = 0.46};
        case QualityPreset::standard:
            return {.width = 1.4, .widthDelta = 0.65, .axis = 1.35, .axisDelta = 0.24, .stars = 0.56, .flux = 0.55};
        case QualityPreset::strict:
            return {.width = 1.27, .widthDelta = 0.4, .axis = 1.25, .axisDelta = 0.16, .stars = 0.68, .flux = 0.66};
    }
    // Reached only by a value outside the enumeration. The call ends there because the standard
    // preset has its own case.
    return limits(QualityPreset::standard);
}

double hardAxisLimit(QualityPreset preset) { return preset == QualityPreset::lenient ? 1.9 : 1.7; }

std::string LightGrade::name() const { return displayName(measurement.path); }
double LightGrade::size() const { return orInfinity(measurement.fwhm); }
double LightGrade::elongation() const { return orInfinity(measurement.axisRatio); }
double LightGrade::sky() const { return orInfinity(measurement.sky); }
double LightGrade::noise() const { return orInfinity(measurement.noise); }
// Brighter is better here, so a missing flux becomes minus infinity to rank as the worst.
double LightGrade::flux() const { return measurement.brightFlux.value_or(-std::numeric_limits<double>::infinity()); }

std::string LightGrade::verdict() const {
    if (reasons.empty()) return std::string(suitable);
    std::string text;
    for (const auto& reason : reasons) {
        // Some reasons contain this separator themselves, so the joined text cannot be split back
        // into reasons.
        if (!text.empty()) text += separator;
        text += reason;
    }
    return text;
}

std::string LightGrade::localizedVerdict() const {
    if (reasons.empty()) return localizedKey(suitable);
    std::string text;
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) text += separator;
        // Each reason is looked up by itself, so `reasons` must keep the untranslated texts that
        // serve as keys.
        text += localizedKey(reasons[i]);
    }
    return text;
}

std::vector<LightGrade> gradeLights(std::span<const FrameMeasurement> measurements, QualityPreset preset) {
    // Groups by exact exposure and by filter, whose stars a light shares
    // only with the lights taken through the same one; a handful of groups,
    // so a list will do.
    std::vector<std::pair<double, std::string>> exposures;
    // `groups` runs parallel to `exposures`, and `groupOf` holds the group index of each
    // measurement in input order. The groups point into the caller's span, which must stay in
    // place during the call.
    std::vector<std::vector<const FrameMeasurement*>> groups;
    std::vector<size_t> groupOf;
    for (const auto& m : measurements) {
        // Filter names are compared in lower case, so "Ha" and "HA" share a group. Seconds must be
        // exactly equal: 30 and 30.1 form two groups.
        const std::pair<double, std::string> key{m.seconds, lowercased(m.filter)};
        auto found = std::ranges::find(exposures, key);
        if (found == exposures.end()) {
            exposures.push_back(key);
            groups.emplace_back();
            // The insertion may have moved the list's storage, so the iterator is taken anew
            // before the index is computed from it.
            found = exposures.end() - 1;
        }
        const auto g = static_cast<size_t>(found - exposures.begin());
        groups[g].push_back(&m);
        groupOf.push_back(g);
    }
    std::vector<ExposureReference> references;
    references.reserve(groups.size());
    // Medians need complete groups, so they are computed after the grouping loop and once per
    // group. A usable light also counts towards the medians it is graded against.
    for (const auto& group : groups) references.push_back(referenceOf(group));

    std::vector<LightGrade> grades;
    for (size_t i = 0; i < measurements.size(); ++i) {
        grades.push_back({measurements[i], reasonsAgainst(measurements[i], references[groupOf[i]], preset)});
    }
    return grades;
}

}  // namespace tarvo

#pragma once

#include "registration/light_measurement.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// How strictly lights are compared with the others of their exposure.
enum class QualityPreset { lenient, standard, strict };
inline constexpr QualityPreset allQualityPresets[] = {QualityPreset::lenient, QualityPreset::standard,
                                                      QualityPreset::strict};
std::string_view rawValue(QualityPreset preset);
std::optional<QualityPreset> qualityPreset(std::string_view rawValue);

// Against the medians of a light's exposure group.
struct QualityLimits {
    double width;  // stars too wide above max(width × median, median + widthDelta)
    double widthDelta;
    double axis;  // too elongated above max(axis, median + axisDelta)
    double axisDelta;
    double stars;  // too few below stars × median count
    double flux;   // too faint below flux × median bright-star flux
};
QualityLimits limits(QualityPreset preset);
// The elongation no light may reach, with or without a group median.
double hardAxisLimit(QualityPreset preset);

// A light's measurement and the reasons against it.
struct LightGrade {
    FrameMeasurement measurement;
    std::vector<std::string> reasons;

    std::string name() const;
    double seconds() const { return measurement.seconds; }
    int64_t stars() const { return measurement.stars; }
    // Absent values sort after all others.
    double size() const;
    double elongation() const;
    double sky() const;
    double noise() const;
    double flux() const;
    bool canSelect() const { return !measurement.problem; }
    bool recommended() const { return reasons.empty() && !measurement.problem; }
    std::string verdict() const;
    std::string localizedVerdict() const;
};

// Each light graded against the lights of the same exposure, in order.
std::vector<LightGrade> gradeLights(std::span<const FrameMeasurement> measurements, QualityPreset preset);

}  // namespace tarvo

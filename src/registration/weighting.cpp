#include "registration/weighting.h"

#include "platform/localized_text.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace tarvo {

namespace {

constexpr size_t fewestDifferences = 128;
// 1.4826 / √2: the deviation of one sample from the spread of a difference of two.
constexpr float differenceMADToSigma = 1.0483565f;
// Differences farther than this many deviations from their median are
// taken for stars, defects or cosmic rays rather than sky; the Gaussian
// within three deviations holds this share of its variance.
constexpr double clipDeviations = 3;
constexpr double clippedVarianceShare = 0.9733369246625415;
constexpr int clipPasses = 3;
constexpr double lowestNoiseWeight = 0.25;
constexpr double highestNoiseWeight = 4;
constexpr double lowestStellarWeight = 0.1;
constexpr double highestStellarWeight = 4;

// The deviation of one sample from the differences of pairs: the root mean
// square of the differences within a few deviations of their median, the
// median absolute deviation giving the first. Unlike the median of whole
// numbers it keeps the steps of a quiet camera's data apart (1 or 2 units
// of deviation for 1.3 or 1.6 of noise); for Gaussian noise the two agree.
double clippedDeviation(std::span<const float> differences, float median, double deviation) {
    for (int pass = 0; pass < clipPasses; ++pass) {
        const double limit = clipDeviations * deviation * std::numbers::sqrt2;
        double sum = 0;
        int64_t count = 0;
        for (const float d : differences) {
            const double off = static_cast<double>(d) - static_cast<double>(median);
            if (std::abs(off) > limit) continue;
            sum += off * off;
            ++count;
        }
        deviation = std::sqrt(sum / static_cast<double>(count) / 2 / clippedVarianceShare);
    }
    return deviation;
}

}  // namespace

std::string_view rawValue(StackWeighting weighting) {
    switch (weighting) {
        case StackWeighting::uniform:
            return "Uniforme";
        case StackWeighting::nebula:
            return "Nebulosidad débil";
        case StackWeighting::stars:
            return "Detalle estelar";
    }
    return {};
}

std::optional<StackWeighting> stackWeighting(std::string_view text) {
    for (const auto weighting : allStackWeightings) {
        if (rawValue(weighting) == text) return weighting;
    }
    return std::nullopt;
}

std::string explanation(StackWeighting weighting) {
    switch (weighting) {
        case StackWeighting::uniform:
            return LocalizedText::verbatim("Cada toma tiene el mismo peso.").localized();
        case StackWeighting::nebula:
            return LocalizedText::verbatim("Prioriza las tomas de menor ruido después de igualar la señal.")
                .localized();
        case StackWeighting::stars:
            return LocalizedText::verbatim(
                       "Prioriza las estrellas finas y redondas del light calibrado, teniendo en cuenta el ruido.")
                .localized();
    }
    return {};
}

namespace LightWeighting {

std::optional<double> backgroundNoise(const FITS& light, std::span<const int64_t> skyLocations, int64_t referenceWidth,
                                      const Alignment& transform, int64_t reach) {
    if (light.channels < 1 || referenceWidth <= 0 || reach < 1 ||
        static_cast<int64_t>(light.pixels.size()) != light.sampleCount())
        return std::nullopt;
    const int64_t w = light.width, h = light.height, plane = light.plane();
    // By channel, then by direction: a gradient of the sky, such as the glow
    // a cloud catches, shifts the differences of each direction by its own
    // step, which is no noise.
    std::vector<std::array<std::vector<float>, 4>> differences(static_cast<size_t>(light.channels));
    const auto usable = [&](int64_t i) { return PixelQuality::isUsable(light.qualityAt(i)); };
    const auto value = [&](int64_t i) { return light.pixels[static_cast<size_t>(i)]; };
    for (const auto s : skyLocations) {
        const int64_t column = s % referenceWidth;
        const int64_t row = s / referenceWidth;
        const auto p = transform.point({static_cast<double>(column), static_cast<double>(row)});
        const double rx = std::round(p.x), ry = std::round(p.y);
        // Also skips a position that is not a number.
        if (!(rx >= reach && ry >= reach && rx + reach < static_cast<double>(w) && ry + reach < static_cast<double>(h)))
            continue;
        const auto x = static_cast<int64_t>(rx), y = static_cast<int64_t>(ry);
        for (int64_t c = 0; c < light.channels; ++c) {
            const int64_t i = c * plane + y * w + x;
            auto& lists = differences[static_cast<size_t>(c)];
            // Across the row, the column and both diagonals: the sky has
            // 1024 locations at most, and each pair more steadies the noise.
            const std::array<int64_t, 4> steps{reach, reach * w, reach * w + reach, reach * w - reach};
            for (size_t k = 0; k < steps.size(); ++k) {
                const int64_t step = steps[k];
                if (usable(i - step) && usable(i + step)) lists[k].push_back(value(i + step) - value(i - step));
            }
        }
    }
    double sum = 0;
    for (auto& lists : differences) {
        std::vector<float> list;
        for (auto& direction : lists) {
            std::erase_if(direction, [](float d) { return !std::isfinite(d); });
            if (direction.empty()) continue;
            std::ranges::sort(direction);
            const float step = quantile(direction, 0.5);
            for (const float d : direction) list.push_back(d - step);
        }
        if (list.size() < fewestDifferences) return std::nullopt;
        std::ranges::sort(list);
        const float med = quantile(list, 0.5);
        std::vector<float> deviations;
        deviations.reserve(list.size());
        for (const float d : list) deviations.push_back(std::abs(d - med));
        std::ranges::sort(deviations);
        const float mad = quantile(deviations, 0.5);
        if (!(mad > 0)) return std::nullopt;
        const double noise = clippedDeviation(list, med, differenceMADToSigma * mad);
        sum += noise * noise;
    }
    const double result = std::sqrt(sum / static_cast<double>(light.channels));
    if (!(std::isfinite(result) && result > 0)) return std::nullopt;
    return result;
}

double relativeWeight(std::optional<double> referenceNoise, std::optional<double> noise, std::optional<double> gain) {
    if (!referenceNoise || !noise || !gain) return 1;
    const double r = *referenceNoise / (*noise * *gain);
    const double weight = r * r;
    if (std::isnan(weight)) return lowestNoiseWeight;
    return std::clamp(weight, lowestNoiseWeight, highestNoiseWeight);
}

double stellarWeight(double noiseWeight, const std::optional<StackStarProfile>& reference,
                     const std::optional<StackStarProfile>& current) {
    if (!reference || !current) return noiseWeight;
    const double weight = reference->effectiveArea() / current->effectiveArea() * noiseWeight;
    if (std::isnan(weight)) return lowestStellarWeight;
    return std::clamp(weight, lowestStellarWeight, highestStellarWeight);
}

}  // namespace LightWeighting

}  // namespace tarvo

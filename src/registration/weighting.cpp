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
// Sky lies within this many deviations of the noise of its surroundings' level.
constexpr double starDeviations = 4;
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

namespace {

// A sky location on the light's own grid.
struct Place {
    int64_t x = 0;
    int64_t y = 0;
};

// Per channel, the deviation of one sample from the differences around the places.
std::optional<std::vector<double>> noiseAround(const FITS& light, std::span<const Place> places, int64_t reach) {
    const int64_t w = light.width, plane = light.plane();
    // By channel, then by direction: a gradient of the sky, such as the glow
    // a cloud catches, shifts the differences of each direction by its own
    // step, which is no noise.
    std::vector<std::array<std::vector<float>, 4>> differences(static_cast<size_t>(light.channels));
    const auto usable = [&](int64_t i) { return PixelQuality::isUsable(light.qualityAt(i)); };
    const auto value = [&](int64_t i) { return light.pixels[static_cast<size_t>(i)]; };
    for (const auto& [x, y] : places) {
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
    std::vector<double> noises;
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
        if (!(std::isfinite(noise) && noise > 0)) return std::nullopt;
        noises.push_back(noise);
    }
    return noises;
}

// The places whose surroundings hold no light above their own level by
// more than a few deviations of each channel's noise: on a dense field the faint stars
// beside most places would otherwise add their slopes to the differences.
// The surroundings reach twice as far as the differences, read at the step
// that keeps to one colour of a mosaic.
std::vector<Place> darkPlaces(const FITS& light, std::span<const Place> places, int64_t reach,
                              std::span<const double> noise) {
    const int64_t w = light.width, h = light.height, plane = light.plane(), extent = 2 * reach;
    const int64_t step = reach % 2 == 0 ? 2 : 1;
    std::vector<Place> dark;
    std::vector<float> window;
    for (const auto& place : places) {
        const auto [x, y] = place;
        if (x < extent || y < extent || x + extent >= w || y + extent >= h) continue;
        bool sky = true;
        for (int64_t c = 0; c < light.channels && sky; ++c) {
            window.clear();
            for (int64_t dy = -extent; dy <= extent; dy += step)
                for (int64_t dx = -extent; dx <= extent; dx += step)
                    if (const float v = light.pixels[static_cast<size_t>(c * plane + (y + dy) * w + x + dx)];
                        std::isfinite(v))
                        window.push_back(v);
            if (window.empty()) {
                sky = false;
                break;
            }
            const float top = *std::ranges::max_element(window);
            std::ranges::nth_element(window, window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2));
            sky = static_cast<double>(top) <=
                  static_cast<double>(window[window.size() / 2]) + starDeviations * noise[static_cast<size_t>(c)];
        }
        if (sky) dark.push_back(place);
    }
    return dark;
}

}  // namespace

std::optional<double> backgroundNoise(const FITS& light, std::span<const int64_t> skyLocations, int64_t referenceWidth,
                                      const Alignment& transform, int64_t reach) {
    if (light.channels < 1 || referenceWidth <= 0 || reach < 1 ||
        static_cast<int64_t>(light.pixels.size()) != light.sampleCount())
        return std::nullopt;
    const int64_t w = light.width, h = light.height;
    std::vector<Place> places;
    for (const auto s : skyLocations) {
        const int64_t column = s % referenceWidth;
        const int64_t row = s / referenceWidth;
        const auto p = transform.point({static_cast<double>(column), static_cast<double>(row)});
        const double rx = std::round(p.x), ry = std::round(p.y);
        // Also skips a position that is not a number.
        if (!(rx >= reach && ry >= reach && rx + reach < static_cast<double>(w) && ry + reach < static_cast<double>(h)))
            continue;
        places.push_back({static_cast<int64_t>(rx), static_cast<int64_t>(ry)});
    }
    const auto first = noiseAround(light, places, reach);
    if (!first) return std::nullopt;
    const auto noises = noiseAround(light, darkPlaces(light, places, reach, *first), reach).value_or(*first);
    // The root mean square of the channels' noises.
    double sum = 0;
    for (const double noise : noises) sum += noise * noise;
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

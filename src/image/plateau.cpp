#include "image/plateau.h"

#include "image/pixel_quality.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvo {

namespace {

// The element at index ⌊(n − 1) q⌋ of the values once sorted.
float selected(std::span<float> values, double q) {
    const auto k = static_cast<std::ptrdiff_t>(static_cast<double>(values.size() - 1) * q);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[static_cast<size_t>(k)];
}

// Resampling correlates neighbouring noise, so that the second differences
// show as little as 0.4 of a line level's true spread.
constexpr double allowedSpreads = 5;
// Resampled samples of one level differ by a unit of the last place.
constexpr double rounding = 1e-6;
// A small top counts as clipped when its samples differ by less than this
// share of the plane's noise: light, even the brightest, is never that even.
constexpr double evenShareOfNoise = 0.25;
// The plane's noise is measured on about this many points.
constexpr double noisePoints = 100'000;

float secondDifference(double before, double at, double after) {
    return static_cast<float>(std::abs(before - 2 * at + after));
}

}  // namespace

std::optional<int64_t> PlanarGrid::right(int64_t i, int64_t steps) const {
    if (i % width + steps >= width) return std::nullopt;
    return i + steps;
}

std::optional<int64_t> PlanarGrid::below(int64_t i, int64_t steps) const {
    if (i % plane() / width + steps >= height) return std::nullopt;
    return i + steps * width;
}

ClippedTop::ClippedTop(std::span<const float> pixels, PlanarGrid grid, std::span<const uint8_t> flags,
                       std::span<const float> peaks, std::optional<float> declaredLevel)
    : pixels_(pixels),
      grid_(grid),
      flags_(flags),
      peaks_(peaks),
      declaredLevel_(declaredLevel),
      noise_(new PlaneNoise[static_cast<size_t>(grid.plane() > 0 ? static_cast<int64_t>(pixels.size()) / grid.plane()
                                                                 : 0)]) {}

bool ClippedTop::at(int64_t i) {
    const float value = pixels_[static_cast<size_t>(i)];
    if (!flags_.empty()) {
        const uint8_t flags = flags_[static_cast<size_t>(i)];
        if (flags & PixelQuality::saturated) return true;
        // A known level that the sample does not reach: below saturation
        // however flat it looks.
        if (!(flags & PixelQuality::unknownSaturation)) return false;
        if (!PixelQuality::isUsable(flags)) return false;
    }
    if (declaredLevel_) return value >= *declaredLevel_;
    const auto c = static_cast<size_t>(i / grid_.plane());
    if (c >= peaks_.size() || !(peaks_[c] > 0) || !(value >= topShare * peaks_[c])) return false;
    return flatAt(i);
}

bool ClippedTop::flatAt(int64_t i) { return evenAt(i) || levelAt(i); }

// Pixel noise σ gives second differences of spread σ √6: the plane's noise
// is the scaled median of the second differences along its rows.
double ClippedTop::planeNoise(int64_t c) {
    auto& noise = noise_[static_cast<size_t>(c)];
    std::call_once(noise.measured, [&] { noise.value = measuredNoise(c); });
    return noise.value;
}

double ClippedTop::measuredNoise(int64_t c) const {
    const int64_t w = grid_.width, h = grid_.height;
    const auto step =
        std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(grid_.plane()) / noisePoints)));
    const auto plane = pixels_.subspan(static_cast<size_t>(c * grid_.plane()), static_cast<size_t>(grid_.plane()));
    std::vector<float> differences;
    for (int64_t y = 0; y < h; y += step)
        for (int64_t x = 1; x + 1 < w; x += step) {
            const auto k = static_cast<size_t>(y * w + x);
            const float d = secondDifference(plane[k - 1], plane[k], plane[k + 1]);
            if (std::isfinite(d)) differences.push_back(d);
        }
    return differences.empty() ? 0.0 : 1.4826 * selected(differences, 0.5) / std::sqrt(6.0);
}

// Every sample within `smallReach` of i lies within a small share of the
// plane's noise of it.
bool ClippedTop::evenAt(int64_t i) {
    const int64_t w = grid_.width, h = grid_.height, plane = grid_.plane();
    const int64_t x = i % plane % w, y = i % plane / w;
    if (x < smallReach || y < smallReach || x >= w - smallReach || y >= h - smallReach) return false;
    const double centre = pixels_[static_cast<size_t>(i)];
    const double tolerance = evenShareOfNoise * planeNoise(i / plane) + rounding * std::abs(centre);
    for (int64_t dy = -smallReach; dy <= smallReach; ++dy)
        for (int64_t dx = -smallReach; dx <= smallReach; ++dx)
            if (!(std::abs(pixels_[static_cast<size_t>(i + dy * w + dx)] - centre) <= tolerance)) return false;
    return true;
}

// A clipped top is level within its noise over an area, however uneven its
// pixels; a smooth core, even where it is even between neighbours, still
// bends down across a few pixels, and on its flanks it slopes. Along each
// axis, the level of each line `reach` pixels to either side of the point
// is compared with the level of the line through it. Each line's level is
// its median, so that a star touching a line moves it little. What the noise
// lets that comparison vary comes from the window's second differences,
// which neither the level nor a slope changes.
bool ClippedTop::levelAt(int64_t i) {
    const int64_t w = grid_.width, h = grid_.height, plane = grid_.plane(), start = i / plane * plane;
    const int64_t x = i % plane % w, y = i % plane / w;
    if (x < reach || y < reach || x >= w - reach || y >= h - reach) return false;
    const auto sample = [&](int64_t dx, int64_t dy) {
        return pixels_[static_cast<size_t>(start + (y + dy) * w + x + dx)];
    };
    for (int64_t dy = -reach; dy <= reach; ++dy)
        for (int64_t dx = -reach; dx <= reach; ++dx)
            if (!std::isfinite(sample(dx, dy))) return false;

    // The level of the column (along y) or row (along x) at `offset`.
    const auto level = [&](bool column, int64_t offset) -> double {
        for (int64_t k = -reach; k <= reach; ++k)
            line_[static_cast<size_t>(k + reach)] = column ? sample(offset, k) : sample(k, offset);
        return selected(line_, 0.5);
    };
    differences_.clear();
    for (int64_t a = -reach; a <= reach; ++a)
        for (int64_t b = 1 - reach; b < reach; ++b) {
            differences_.push_back(secondDifference(sample(b - 1, a), sample(b, a), sample(b + 1, a)));
            differences_.push_back(secondDifference(sample(a, b - 1), sample(a, b), sample(a, b + 1)));
        }
    // Pixel noise σ gives second differences of spread σ √6, and the median
    // of n samples a spread of about σ √(π / 2n); two line levels differ by
    // √2 times that.
    const double noise = 1.4826 * selected(differences_, 0.5) / std::sqrt(6.0);
    constexpr double n = line;
    const double spread = noise * std::sqrt(std::numbers::pi / (2 * n) * 2);
    // A top narrower than half a line leaves every line's level at the sky
    // around it: the point itself must lie at the level of its lines too,
    // within what one sample's noise allows.
    const double point = pixels_[static_cast<size_t>(i)];
    for (const bool column : {true, false}) {
        const double centre = level(column, 0);
        const double tolerance = allowedSpreads * spread + rounding * std::abs(centre);
        if (!(std::abs(point - centre) <= allowedSpreads * noise + rounding * std::abs(centre))) return false;
        for (const int64_t side : {-reach, reach})
            if (!(std::abs(level(column, side) - centre) <= tolerance)) return false;
    }
    return true;
}

}  // namespace tarvo

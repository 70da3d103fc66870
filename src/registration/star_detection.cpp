// Stars are strict local maxima of the luminance above a robust threshold
// that pass three shape tests; the sky statistics come from a sparse grid.

#include "registration/star_detection.h"

#include "platform/cancellation.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvo {

namespace {

constexpr int64_t border = 5;           // never scanned
constexpr int64_t backgroundReach = 5;  // the four background samples lie this far out
constexpr int64_t cancellationRows = 128;
constexpr double statisticsSamples = 50'000;
constexpr size_t maximumStars = 150;
constexpr double separation = 12;  // kept stars lie farther apart than this
constexpr float qualityThresholdFactor = 6.5f;
constexpr float normalThresholdFactor = 3.0f;
// Where the interquartile range is tiny (flat, smoothed or clipped skies) the
// threshold follows the bright tail instead.
constexpr float tailThresholdFactor = 0.016f;
constexpr float peakAboveSkyFactor = 0.1f;
// A lone hot pixel leaves its neighbours at sky level; a star lifts them.
constexpr float minimumSpread = 0.13f;
constexpr float interquartileToSigma = 1.349f;
constexpr double smallestWidth = 1;
constexpr double largestWidth = 12;

// The luminance plane without building it: the plane of a one-channel image,
// ((G + (R + G)) + B) / 4 of a colour one, as the image model defines it.
class Luminance {
public:
    explicit Luminance(const FITS& image) : width(image.width), height(image.height) {
        const auto plane = image.plane();
        colour_ = image.channels == 3;
        const int64_t needed = colour_ ? 3 * plane : plane;
        if (image.width <= 0 || image.height <= 0 || static_cast<int64_t>(image.pixels.size()) < needed) {
            width = 0;
            height = 0;
            return;
        }
        first_ = image.pixels.data();
        if (colour_) {
            green_ = first_ + plane;
            blue_ = first_ + 2 * plane;
        }
    }

    int64_t width;
    int64_t height;

    float at(int64_t x, int64_t y) const {
        const int64_t i = y * width + x;
        return colour_ ? mix(first_[i], green_[i], blue_[i]) : first_[i];
    }

    // Row y; a colour row is mixed into buffer, which holds width samples.
    const float* row(int64_t y, std::vector<float>& buffer) const {
        const float* red = first_ + y * width;
        if (!colour_) return red;
        const float* green = green_ + y * width;
        const float* blue = blue_ + y * width;
        buffer.resize(static_cast<size_t>(width));
        for (int64_t x = 0; x < width; ++x) buffer[static_cast<size_t>(x)] = mix(red[x], green[x], blue[x]);
        return buffer.data();
    }

private:
    static float mix(float r, float g, float b) { return ((g + (r + g)) + b) * 0.25f; }

    bool colour_ = false;
    const float* first_ = nullptr;
    const float* green_ = nullptr;
    const float* blue_ = nullptr;
};

struct SkyStatistics {
    float median = 0;
    float q25 = 0;
    float q75 = 0;
    float q999 = 0;
    float interquartile() const { return q75 - q25; }
};

// NaN sorts after every number, so that four samples always have an order.
bool numbersFirst(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

class StarDetector {
public:
    StarDetector(const FITS& image, bool quality) : lum_(image), quality_(quality) {}

    StarField run() {
        measureSky();
        auto candidates = scan();
        StarField field;
        field.count = static_cast<int64_t>(candidates.size());
        // Equal scores keep scan order.
        std::ranges::stable_sort(candidates, [](const Star& a, const Star& b) { return a.score > b.score; });
        field.stars = thinned(candidates);
        field.sky = sky_.median;
        field.noise = sky_.interquartile() / interquartileToSigma;
        return field;
    }

private:
    void measureSky() {
        const double pixels = static_cast<double>(lum_.width) * static_cast<double>(lum_.height);
        auto step = static_cast<int64_t>(std::sqrt(pixels / statisticsSamples));
        if (step <= 1) step = 1;
        const int64_t offset = step / 2;
        std::vector<float> samples;
        samples.reserve(static_cast<size_t>((lum_.width / step + 1) * (lum_.height / step + 1)));
        for (int64_t y = offset; y < lum_.height; y += step) {
            for (int64_t x = offset; x < lum_.width; x += step) {
                const float v = lum_.at(x, y);
                if (std::isfinite(v)) samples.push_back(v);
            }
        }
        if (samples.empty()) return;
        // Each statistic is the element a full sort would put at its index.
        // Partial selections give the same elements with less work: after
        // selecting index i, everything before it is no larger and everything
        // after no smaller, so the next index is selected in its own side; an
        // index that falls on one already selected is already in place.
        const auto index = [&](double q) { return static_cast<int64_t>(static_cast<double>(samples.size() - 1) * q); };
        const auto at = [&](int64_t i) { return samples.begin() + i; };
        const auto select = [&](int64_t i, int64_t from, int64_t to) {
            if (i >= from && i < to) std::nth_element(at(from), at(i), at(to));
            return *at(i);
        };
        const auto end = static_cast<int64_t>(samples.size());
        const int64_t i25 = index(0.25), i50 = index(0.5), i75 = index(0.75), i999 = index(0.999);
        sky_.median = select(i50, 0, end);
        sky_.q25 = select(i25, 0, i50);
        sky_.q75 = select(i75, i50 + 1, end);
        sky_.q999 = select(i999, i75 + 1, end);

        const float k = quality_ ? qualityThresholdFactor : normalThresholdFactor;
        threshold_ = sky_.median + std::max(k * sky_.interquartile(), tailThresholdFactor * (sky_.q999 - sky_.median));
    }

    // The candidates in scan order. The rows are scanned in bands of 128 on
    // the worker pool; a quality scan reads the cancellation flag before
    // each band after the first and keeps the bands before the first one it
    // skipped, as a scan from the top that stopped there would.
    std::vector<Star> scan() {
        const int64_t firstRow = border, endRow = lum_.height - border;
        if (endRow <= firstRow || lum_.width <= 2 * border) return {};
        const int64_t bands = (endRow + cancellationRows - 1) / cancellationRows;
        std::vector<std::vector<Star>> found(static_cast<size_t>(bands));
        std::vector<char> scanned(static_cast<size_t>(bands), 0);
        parallelFor(bands, [&](Range range) {
            std::vector<float> buffer;
            for (const auto band : range) {
                if (quality_ && band > 0 && cancellationRequested()) continue;
                const int64_t start = std::max(firstRow, band * cancellationRows);
                const int64_t stop = std::min(endRow, (band + 1) * cancellationRows);
                for (int64_t y = start; y < stop; ++y) scanRow(y, buffer, found[static_cast<size_t>(band)]);
                scanned[static_cast<size_t>(band)] = 1;
            }
        });
        std::vector<Star> candidates;
        for (int64_t band = 0; band < bands && scanned[static_cast<size_t>(band)]; ++band) {
            const auto& stars = found[static_cast<size_t>(band)];
            candidates.insert(candidates.end(), stars.begin(), stars.end());
        }
        return candidates;
    }

    void scanRow(int64_t y, std::vector<float>& buffer, std::vector<Star>& out) const {
        const float* row = lum_.row(y, buffer);
        const float threshold = threshold_;
        for (int64_t x = border; x < lum_.width - border; ++x) {
            if (row[x] > threshold) {
                if (auto star = examine(x, y, row[x])) out.push_back(*star);
            }
        }
    }

    // The shape tests of a pixel above the threshold, and its centroid.
    std::optional<Star> examine(int64_t x, int64_t y, float v) const {
        const auto L = [&](int64_t dx, int64_t dy) { return lum_.at(x + dx, y + dy); };
        // A strict maximum; a neighbour that is not a number never rejects.
        constexpr std::array<std::array<int, 2>, 8> neighbours{
            {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
        for (const auto& [dx, dy] : neighbours) {
            if (L(dx, dy) >= v) return std::nullopt;
        }

        std::array<float, 4> around{L(-backgroundReach, 0), L(backgroundReach, 0), L(0, -backgroundReach),
                                    L(0, backgroundReach)};
        std::ranges::sort(around, numbersFirst);
        const float background = (around[1] + around[2]) / 2;
        const float peak = v - background;
        if (!(peak > std::max(2 * sky_.interquartile(), peakAboveSkyFactor * (v - sky_.median)))) return std::nullopt;

        const float m4 = (L(-1, 0) + L(1, 0) + L(0, -1) + L(0, 1)) * 0.25f;
        if (!(m4 > background + minimumSpread * peak)) return std::nullopt;

        double sx = 0, sy = 0, sw = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                // A sample that is not finite weighs nothing: an infinite one
                // would otherwise turn the centroid into NaN.
                const float w = L(dx, dy) - background;
                if (!std::isfinite(w) || !(w > 0)) continue;
                sx += dx * static_cast<double>(w);
                sy += dy * static_cast<double>(w);
                sw += w;
            }
        }
        if (!(sw > 0)) return std::nullopt;

        Star star{.x = static_cast<double>(x) + sx / sw, .y = static_cast<double>(y) + sy / sw, .score = peak};
        // The Gaussian whose value one pixel from the centre is r times its peak.
        const float r = (m4 - background) / peak;
        const double width = 2 * std::sqrt(-std::log(2.0) / std::log(static_cast<double>(r)));
        if (width >= smallestWidth && width <= largestWidth) star.estimatedWidth = width;
        return star;
    }

    static std::vector<Star> thinned(const std::vector<Star>& ranked) {
        std::vector<Star> kept;
        for (const auto& candidate : ranked) {
            const bool apart = std::ranges::all_of(kept, [&](const Star& k) {
                const double dx = candidate.x - k.x, dy = candidate.y - k.y;
                return std::sqrt(dx * dx + dy * dy) > separation;
            });
            if (!apart) continue;
            kept.push_back(candidate);
            if (kept.size() == maximumStars) break;
        }
        return kept;
    }

    Luminance lum_;
    bool quality_;
    SkyStatistics sky_;
    float threshold_ = 0;
};

}  // namespace

StarField findStarField(const FITS& image, const StarDetectionOptions& options) {
    return StarDetector(image, options.quality).run();
}

std::vector<Star> findStars(const FITS& image) { return findStarField(image).stars; }

}  // namespace tarvo

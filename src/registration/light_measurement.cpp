// The measurement of every light before the review: stars, their width and
// shape, sky, noise, bright-star flux and field coverage.

#include "registration/light_measurement.h"

#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"
#include "registration/weighting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace tarvo {

namespace {

constexpr size_t profiledStars = 65;
constexpr size_t fewestFluxes = 6;
constexpr size_t brightestFluxes = 16;
constexpr int64_t tilesPerSide = 4;
constexpr int64_t cancellationRows = 128;
constexpr int64_t noiseGrid = 32;  // cells a side whose centres the noise is measured around

constexpr int profileRadius = 9;
constexpr size_t fewestBackgroundSamples = 6;
constexpr float thresholdOfScore = 0.06f;
constexpr double smallestVariance = 0.16;
constexpr double sigmaToFWHM = 2.355;

int64_t fieldTiles(const std::vector<Star>& stars, int64_t width, int64_t height) {
    std::set<int64_t> cells;
    for (const auto& star : stars) {
        const double column = tilesPerSide * star.x / static_cast<double>(width);
        const double row = tilesPerSide * star.y / static_cast<double>(height);
        if (!(column >= 0 && row >= 0 && column < 1e9 && row < 1e9)) continue;  // never for detected stars
        cells.insert(tilesPerSide * std::min<int64_t>(static_cast<int64_t>(row), tilesPerSide - 1) +
                     std::min<int64_t>(static_cast<int64_t>(column), tilesPerSide - 1));
    }
    return static_cast<int64_t>(cells.size());
}

std::string filterOf(const FITS& image) {
    const auto found = image.keywords.find("FILTER");
    if (found == image.keywords.end()) return {};
    const std::string& text = found->second;
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The centres of a grid of cells over the image, the places the noise is
// measured around.
std::vector<int64_t> noiseLocations(const FITS& image) {
    std::vector<int64_t> locations;
    for (int64_t n = 0; n < noiseGrid; ++n)
        for (int64_t m = 0; m < noiseGrid; ++m)
            locations.push_back(image.height * (2 * n + 1) / (2 * noiseGrid) * image.width +
                                image.width * (2 * m + 1) / (2 * noiseGrid));
    return locations;
}

// The noise of the calibrated light's own samples, as the weights measure
// it: from differences of samples around the centres of a grid of cells,
// which keep the steps of integer data apart, on the sky between the stars.
// A mosaic's differences join samples of one colour, two pixels apart, never
// the plane its colours are filled into. The sky statistics' noise stands in
// where the sky is flat.
double lightNoise(const FITS& image, const StarField& field) {
    const bool mosaic = image.channels == 1 && BayerPattern::of(image).has_value();
    const auto noise =
        LightWeighting::backgroundNoise(image, noiseLocations(image), image.width, Alignment(), mosaic ? 2 : 3);
    return noise.value_or(static_cast<double>(field.noise));
}

FrameMeasurement measureLight(const LightFile& light, const LightCalibration& calibrate) {
    FITS image = FITS::read(light.path, {.detectSaturation = false});
    const std::string filter = filterOf(image);
    if (calibrate) image = calibrate(image, light.seconds);
    const FITS lum = qualityLuminance(image);
    // A colour light is searched in its three planes, and a mosaic's plane
    // through the mosaic: its samples tell hot pixels from stars.
    const StarField field = findStarField(image.channels == 3 ? image : lum, {.quality = true, .mosaic = &image});
    checkCancellation();

    std::vector<StarProfile> profiles;
    const float noise = profileNoise(lum, field.noise);
    for (size_t k = 0; k < std::min(profiledStars, field.stars.size()); ++k) {
        if (auto profile = profileStar(field.stars[k], lum, noise, false)) profiles.push_back(*profile);
    }
    std::vector<double> widths, ratios, fluxes;
    for (const auto& p : profiles) {
        widths.push_back(p.width);
        ratios.push_back(p.ratio);
        fluxes.push_back(p.flux);
    }
    std::optional<double> brightFlux;
    if (fluxes.size() >= fewestFluxes) {
        std::ranges::sort(fluxes, std::greater<>());
        if (fluxes.size() > brightestFluxes) fluxes.resize(brightestFluxes);
        brightFlux = meanMedian(fluxes);
    }
    return {
        .path = light.path,
        .seconds = light.seconds,
        .stars = field.count,
        .fwhm = meanMedian(widths),
        .axisRatio = meanMedian(ratios),
        .sky = static_cast<double>(field.sky),
        .noise = lightNoise(image, field),
        .brightFlux = brightFlux,
        .fieldTiles = fieldTiles(field.stars, lum.width, lum.height),
        .filter = filter,
    };
}

FrameMeasurement unmeasured(const LightFile& light, std::string problem) {
    return {.path = light.path, .seconds = light.seconds, .problem = std::move(problem)};
}

}  // namespace

std::vector<FrameMeasurement> measureLights(std::span<const LightFile> lights, const LightCalibration& calibrate,
                                            const MeasurementProgress& progress) {
    std::vector<FrameMeasurement> measurements;
    measurements.reserve(lights.size());
    for (size_t index = 0; index < lights.size(); ++index) {
        const auto& light = lights[index];
        checkCancellation();
        if (progress)
            progress(static_cast<int64_t>(index), static_cast<int64_t>(lights.size()), displayName(light.path));
        // Cancelled derives from no error type and passes through.
        try {
            measurements.push_back(measureLight(light, calibrate));
        } catch (const HDRError& error) {
            measurements.push_back(unmeasured(light, error.errorDescription()));
        } catch (const std::exception& error) {
            measurements.push_back(unmeasured(light, error.what()));
        }
    }
    return measurements;
}

FITS qualityLuminance(const FITS& image) {
    FITS result = FITS::headerOf(image, 1);
    const auto pattern = image.channels == 1 ? BayerPattern::of(image) : std::nullopt;
    if (!pattern) {
        result.pixels = image.luminance();
        return result;
    }

    // Red and blue samples take the median of their finite direct neighbours
    // (the mean of the two middle ones when they are four), read from the
    // mosaic itself, never from a sample already replaced. A median, not a
    // mean: a hot green pixel stays a lone pixel, which the shape tests of
    // detection reject, instead of lifting its four neighbours.
    const int64_t w = image.width, h = image.height;
    const float* mosaic = image.pixels.data();
    auto plane = SharedBuffer<float>::copyOf(image.planeSpan(0));
    float* out = plane.mutableSpan().data();
    const auto fill = [&](int64_t y) {
        for (int64_t x = 0; x < w; ++x) {
            if (pattern->colorAt(x, y) == BayerPattern::green) continue;
            const int64_t i = y * w + x;
            std::array<float, 4> around{};
            size_t count = 0;
            const auto add = [&](bool present, int64_t j) {
                if (!present || !std::isfinite(mosaic[j])) return;
                // Kept in ascending order as they come.
                size_t k = count++;
                for (; k > 0 && around[k - 1] > mosaic[j]; --k) around[k] = around[k - 1];
                around[k] = mosaic[j];
            };
            add(x > 0, i - 1);
            add(x + 1 < w, i + 1);
            add(y > 0, i - w);  // the row below: the first stored row is the bottom
            add(y + 1 < h, i + w);
            out[i] = count == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : (around[(count - 1) / 2] + around[count / 2]) / 2;
        }
    };
    // Each row writes only its own samples and reads only the mosaic, so the
    // rows are filled side by side.
    for (int64_t start = 0; start < h; start += cancellationRows) {
        checkCancellation();
        const int64_t rows = std::min(cancellationRows, h - start);
        parallelFor(rows, [&](Range range) {
            for (const auto r : range) fill(start + r);
        });
    }
    result.pixels = std::move(plane);
    return result;
}

float profileNoise(const FITS& image, float fallback) {
    const auto noiseOf = [](const FITS& plane) {
        return LightWeighting::backgroundNoise(plane, noiseLocations(plane), plane.width, Alignment());
    };
    std::optional<double> noise;
    if (image.channels == 1) {
        noise = noiseOf(image);
    } else {
        FITS plane = FITS::headerOf(image, 1);
        plane.pixels = image.luminance();
        noise = noiseOf(plane);
    }
    return noise ? static_cast<float>(*noise) : fallback;
}

std::optional<StarProfile> profileStar(const Star& star, const FITS& image, float noise, bool requireUsable) {
    if (!(std::isfinite(star.x) && std::isfinite(star.y))) return std::nullopt;
    const double rx = std::round(star.x), ry = std::round(star.y);
    if (!(rx > profileRadius - 1 && ry > profileRadius - 1 && rx + profileRadius < static_cast<double>(image.width) &&
          ry + profileRadius < static_cast<double>(image.height)))
        return std::nullopt;
    const auto cx = static_cast<int64_t>(rx), cy = static_cast<int64_t>(ry);
    const int64_t plane = image.plane();
    const bool colour = image.channels == 3;
    if (static_cast<int64_t>(image.pixels.size()) < (colour ? 3 : 1) * plane) return std::nullopt;

    // The value of a pixel, and whether every plane it uses is usable.
    const auto value = [&](int64_t x, int64_t y, bool& usable) {
        const int64_t i = y * image.width + x;
        if (!colour) {
            usable = !requireUsable || PixelQuality::isUsable(image.qualityAt(i));
            return image.pixels[static_cast<size_t>(i)];
        }
        usable = !requireUsable ||
                 (PixelQuality::isUsable(image.qualityAt(i)) && PixelQuality::isUsable(image.qualityAt(plane + i)) &&
                  PixelQuality::isUsable(image.qualityAt(2 * plane + i)));
        const float r = image.pixels[static_cast<size_t>(i)];
        const float g = image.pixels[static_cast<size_t>(plane + i)];
        const float b = image.pixels[static_cast<size_t>(2 * plane + i)];
        return (r + 2 * g + b) * 0.25f;
    };

    std::vector<float> around;
    for (const int dy : {-profileRadius, 0, profileRadius}) {
        for (const int dx : {-profileRadius, 0, profileRadius}) {
            if (dx == 0 && dy == 0) continue;
            bool usable = true;
            const float v = value(cx + dx, cy + dy, usable);
            if (usable && std::isfinite(v)) around.push_back(v);
        }
    }
    if (around.size() < fewestBackgroundSamples) return std::nullopt;
    std::ranges::sort(around);
    const float background = quantile(around, 0.5);
    const float threshold = std::max(thresholdOfScore * star.score, 2 * noise);

    // The light above the threshold in the disc, and of it the star's own:
    // the pixels joined to its top through direct neighbours above the
    // threshold. A neighbour seven pixels away in a dense field, or a
    // trail's piece, lies apart and weighs nothing.
    constexpr int side = 2 * profileRadius + 1;
    std::array<float, side * side> above{};
    const auto cell = [](int dx, int dy) {
        return static_cast<size_t>(dy + profileRadius) * side + static_cast<size_t>(dx + profileRadius);
    };
    for (int dy = -profileRadius; dy <= profileRadius; ++dy) {
        for (int dx = -profileRadius; dx <= profileRadius; ++dx) {
            if (dx * dx + dy * dy > profileRadius * profileRadius) continue;
            bool usable = true;
            const float v = value(cx + dx, cy + dy, usable);
            if (!usable || !std::isfinite(v)) {
                if (requireUsable) return std::nullopt;
                continue;
            }
            if (const float m = v - background; m > threshold) above[cell(dx, dy)] = m;
        }
    }
    std::array<char, side * side> own{};
    {
        std::array<int, 2> top{0, 0};
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (above[cell(dx, dy)] > above[cell(top[0], top[1])]) top = {dx, dy};
        std::vector<std::array<int, 2>> reach;
        if (above[cell(top[0], top[1])] > 0) {
            own[cell(top[0], top[1])] = 1;
            reach.push_back(top);
        }
        while (!reach.empty()) {
            const auto [x, y] = reach.back();
            reach.pop_back();
            for (const auto [nx, ny] : {std::array<int, 2>{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
                if (nx < -profileRadius || nx > profileRadius || ny < -profileRadius || ny > profileRadius) continue;
                if (own[cell(nx, ny)] || !(above[cell(nx, ny)] > 0)) continue;
                own[cell(nx, ny)] = 1;
                reach.push_back({nx, ny});
            }
        }
    }

    double s = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int dy = -profileRadius; dy <= profileRadius; ++dy) {
        for (int dx = -profileRadius; dx <= profileRadius; ++dx) {
            if (!own[cell(dx, dy)]) continue;
            const double w = above[cell(dx, dy)];
            s += w;
            sx += w * dx;
            sy += w * dy;
            sxx += w * dx * dx;
            syy += w * dy * dy;
            sxy += w * dx * dy;
        }
    }
    if (!(s > 0)) return std::nullopt;
    const double mx = sx / s, my = sy / s;
    const double vxx = sxx / s - mx * mx, vyy = syy / s - my * my, cov = sxy / s - mx * my;
    const double d = std::hypot(vxx - vyy, 2 * cov);
    const double l1 = (vxx + vyy + d) / 2, l2 = (vxx + vyy - d) / 2;
    if (!(l1 > smallestVariance)) return std::nullopt;
    return StarProfile{
        .width = sigmaToFWHM * std::sqrt((l1 + std::max(l2, 0.0)) / 2),
        .ratio = std::sqrt(l1 / std::max(l2, smallestVariance)),
        .flux = s,
    };
}

}  // namespace tarvo

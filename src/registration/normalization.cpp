// Transparency normalisation: a gain from the flux ratios of the same stars
// measured by aperture photometry, and a sky offset per channel.

#include "registration/normalization.h"

#include "platform/cancellation.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

constexpr size_t mostApertures = 96;
// An aperture holds the whole light of a star up to twice as wide as the
// reference's: 1.7 widths of the softest light it has to measure.
constexpr double softestWidth = 2;
constexpr double radiusPerWidth = 1.7 * softestWidth;
constexpr double radiusWithoutWidth = 4.25 * softestWidth;
constexpr int64_t smallestRadius = 4;
constexpr int64_t largestRadius = 14;
constexpr int64_t annulusGap = 2;    // from the aperture's edge to the annulus
constexpr int64_t annulusOuter = 5;  // the annulus ends this far beyond the aperture
constexpr int64_t apertureSpacing = 4;
constexpr int64_t skyGrid = 32;
constexpr size_t fewestAnnulusSamples = 30;
constexpr int fewestFlatSamples = 3;
constexpr double flatTopShare = 0.002;
constexpr double madToSigma = 1.4826;
constexpr double detectionSigmas = 8;

constexpr size_t fewestRatios = 8;
constexpr double largestRatioSpread = 0.14;
constexpr double windowPerSpread = 4.4478;
constexpr double narrowestWindow = 0.045;
constexpr double widestWindow = 0.2;
constexpr double smallestGain = 0.4;
constexpr double largestGain = 2.5;
constexpr size_t fewestSkyRecords = 64;
constexpr int planePasses = 3;
constexpr double planeClip = 3;
constexpr double smallestGlow = 0.5;
// The noise of the sampled sky leaves a plane of its own, a few units across
// the frame: a glow is matched only where it stands this many of the fit's
// own uncertainties clear of it.
constexpr double glowSignificance = 4;
constexpr size_t samplesPerCheck = 262'144;

// A double beyond the float range converts to an infinity on IEEE floats,
// which the correction turns into NaN flagged invalid.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// Samples corrected together: loops of this fixed length vectorise.
constexpr size_t laneSamples = 256;

// The offset of a run of samples: offset + step × i at its sample i.
struct Offset {
    double offset = 0;
    double step = 0;
    double at(size_t i) const { return offset + step * static_cast<double>(i); }
};

// Corrects samples [0, count) one by one.
void correctEach(float* pixels, uint8_t* quality, size_t count, Offset offset, double gain) {
    for (size_t i = 0; i < count; ++i) {
        if (!PixelQuality::isUsable(quality[i]) || !std::isfinite(pixels[i])) continue;
        const auto corrected = static_cast<float>(offset.at(i) + gain * static_cast<double>(pixels[i]));
        if (std::isfinite(corrected)) {
            pixels[i] = corrected;
        } else {
            pixels[i] = NAN;
            quality[i] |= PixelQuality::invalid;
        }
    }
}

// Corrects a lane of samples at once, when no finite sample's result leaves
// the float range; otherwise leaves it untouched and returns false, for
// correctEach to flag the overflows.
bool correctLane(float* __restrict pixels, const uint8_t* __restrict quality, Offset offset, double gain) {
    std::array<float, laneSamples> corrected;
    int overflows = 0;
    for (size_t i = 0; i < laneSamples; ++i) {
        corrected[i] = static_cast<float>(offset.at(i) + gain * static_cast<double>(pixels[i]));
        overflows |= std::isfinite(pixels[i]) && !std::isfinite(corrected[i]);
    }
    if (overflows != 0) return false;
    for (size_t i = 0; i < laneSamples; ++i) {
        // Both read for every sample, so that the choice needs no branch.
        const float value = pixels[i];
        const float result = corrected[i];
        pixels[i] = PixelQuality::isUsable(quality[i]) && std::isfinite(value) ? result : value;
    }
    return true;
}

bool usable(const FITS& image, int64_t i) { return PixelQuality::isUsable(image.qualityAt(i)); }

std::optional<double> median(std::vector<double> values) { return meanMedian(std::move(values)); }

bool sameGrid(const FITS& image, int64_t width, int64_t height, int64_t channels) {
    return image.width == width && image.height == height && image.channels == channels &&
           static_cast<int64_t>(image.pixels.size()) == width * height * channels;
}

// The difference of the reference's sky and a light's at one sky location,
// measured from the centre of the grid.
struct SkyRecord {
    double x, y;
    double difference;
};

struct SkyPlane {
    double offset;
    std::array<double, 2> slope;
    double noise;                      // of one record about the plane
    std::array<double, 2> slopeError;  // the standard error of each slope
};

// The standard errors of a plane's slopes across and down, from the spread of
// the records it was fitted on and their noise about it.
std::array<double, 2> slopeErrors(const std::vector<SkyRecord>& records, const std::vector<char>& kept, double noise) {
    double n = 0, mx = 0, my = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!kept[i]) continue;
        n += 1;
        mx += records[i].x;
        my += records[i].y;
    }
    if (!(n > 0)) return {INFINITY, INFINITY};
    mx /= n;
    my /= n;
    double sxx = 0, syy = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!kept[i]) continue;
        sxx += (records[i].x - mx) * (records[i].x - mx);
        syy += (records[i].y - my) * (records[i].y - my);
    }
    return {noise / std::sqrt(sxx), noise / std::sqrt(syy)};
}

// The plane through the records by least squares, fitted again without the
// records that lie more than planeClip noise units from it: a star's halo
// or a satellite's trail at a sky location leaves it alone.
std::optional<SkyPlane> skyPlane(const std::vector<SkyRecord>& records) {
    std::vector<char> kept(records.size(), 1);
    std::optional<SkyPlane> plane;
    for (int pass = 0; pass < planePasses; ++pass) {
        // The normal equations of d = o + sx x + sy y.
        std::array<std::array<double, 4>, 3> m{};
        for (size_t i = 0; i < records.size(); ++i) {
            if (!kept[i]) continue;
            const auto& r = records[i];
            const std::array<double, 3> basis{1, r.x, r.y};
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) m[a][b] += basis[a] * basis[b];
                m[a][3] += basis[a] * r.difference;
            }
        }
        // Gaussian elimination with partial pivoting.
        for (size_t col = 0; col < 3; ++col) {
            size_t pivot = col;
            for (size_t row = col + 1; row < 3; ++row)
                if (std::abs(m[row][col]) > std::abs(m[pivot][col])) pivot = row;
            if (!(std::abs(m[pivot][col]) > 0)) return plane;
            std::swap(m[col], m[pivot]);
            for (size_t row = 0; row < 3; ++row) {
                if (row == col) continue;
                const double f = m[row][col] / m[col][col];
                for (size_t k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
            }
        }
        const SkyPlane fit{m[0][3] / m[0][0], {m[1][3] / m[1][1], m[2][3] / m[2][2]}, 0, {}};
        std::vector<double> deviations;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            deviations.push_back(std::abs(r.difference - (fit.offset + fit.slope[0] * r.x + fit.slope[1] * r.y)));
        }
        const auto all = deviations;
        const double noise = madToSigma * *median(std::move(deviations));
        if (!std::isfinite(fit.offset) || !std::isfinite(noise)) return plane;
        plane = SkyPlane{fit.offset, fit.slope, noise, slopeErrors(records, kept, noise)};
        for (size_t i = 0; i < records.size(); ++i) kept[i] = all[i] <= planeClip * noise ? 1 : 0;
    }
    return plane;
}

// The background-subtracted flux of a star in its aperture, summed over the
// channels; nothing when a sample inside is unusable, the sky around it is
// too thin, the star is clipped flat or lost in the noise.
std::optional<double> starFlux(const FITS& image, const LightNormalization::Aperture& aperture) {
    if (image.channels < 1) return std::nullopt;
    const int64_t r = aperture.radius, reach = r + annulusOuter;
    const int64_t inner2 = (r + annulusGap) * (r + annulusGap), outer2 = reach * reach;
    const int64_t plane = image.plane();
    double flux = 0;
    std::vector<double> inside, annulus, deviations;
    for (int64_t c = 0; c < image.channels; ++c) {
        inside.clear();
        annulus.clear();
        for (int64_t dy = -reach; dy <= reach; ++dy) {
            for (int64_t dx = -reach; dx <= reach; ++dx) {
                const int64_t d2 = dx * dx + dy * dy;
                const int64_t i = c * plane + (aperture.y + dy) * image.width + aperture.x + dx;
                if (d2 <= r * r) {
                    if (!usable(image, i)) return std::nullopt;
                    inside.push_back(image.pixels[static_cast<size_t>(i)]);
                } else if (d2 >= inner2 && d2 <= outer2 && usable(image, i)) {
                    annulus.push_back(image.pixels[static_cast<size_t>(i)]);
                }
            }
        }
        if (annulus.size() < fewestAnnulusSamples || inside.empty()) return std::nullopt;
        const double background = *median(annulus);
        const double peak = *std::ranges::max_element(inside);
        if (!(peak > background)) return std::nullopt;
        const double flat = peak - flatTopShare * (peak - background);
        if (std::ranges::count_if(inside, [&](double v) { return v >= flat; }) >= fewestFlatSamples)
            return std::nullopt;
        double total = 0;
        for (const double v : inside) total += v - background;
        deviations.clear();
        for (const double v : annulus) deviations.push_back(std::abs(v - background));
        const double sigma = madToSigma * *median(deviations);
        if (!(detectionSigmas * sigma * std::sqrt(static_cast<double>(inside.size())) < total)) return std::nullopt;
        flux += total;
    }
    if (!(flux > 0 && std::isfinite(flux))) return std::nullopt;
    return flux;
}

}  // namespace

LightNormalization::LightNormalization(const FITS& image, std::span<const Star> stars)
    : width_(image.width), height_(image.height), channels_(image.channels) {
    const bool complete = sameGrid(image, width_, height_, channels_);
    for (const auto& star : stars) {
        if (!complete || apertures_.size() == mostApertures) break;
        if (!(std::isfinite(star.x) && std::isfinite(star.y))) continue;
        const double wanted =
            star.estimatedWidth ? std::ceil(radiusPerWidth * *star.estimatedWidth) : std::ceil(radiusWithoutWidth);
        const int64_t radius =
            std::isfinite(wanted)
                ? static_cast<int64_t>(std::clamp(wanted, double(smallestRadius), double(largestRadius)))
                : smallestRadius;
        const double rx = std::round(star.x), ry = std::round(star.y);
        const auto margin = static_cast<double>(radius + annulusOuter);
        if (!(rx >= margin && ry >= margin && rx + margin < static_cast<double>(width_) &&
              ry + margin < static_cast<double>(height_)))
            continue;
        const Aperture candidate{static_cast<int64_t>(rx), static_cast<int64_t>(ry), radius};
        const bool apart = std::ranges::all_of(apertures_, [&](const Aperture& kept) {
            const double distance =
                std::hypot(static_cast<double>(candidate.x - kept.x), static_cast<double>(candidate.y - kept.y));
            return distance >= static_cast<double>(candidate.radius + kept.radius + apertureSpacing);
        });
        if (apart) apertures_.push_back(candidate);
    }
    for (const auto& aperture : apertures_) fluxes_.push_back(starFlux(image, aperture));

    // The centres of a 32 × 32 grid of cells, away from every aperture.
    for (int64_t n = 0; n < skyGrid; ++n) {
        for (int64_t m = 0; m < skyGrid; ++m) {
            const int64_t y = height_ * (2 * n + 1) / (2 * skyGrid), x = width_ * (2 * m + 1) / (2 * skyGrid);
            const bool nearStar = std::ranges::any_of(apertures_, [&](const Aperture& a) {
                const int64_t zone = a.radius + apertureSpacing;
                return std::abs(x - a.x) <= zone && std::abs(y - a.y) <= zone;
            });
            if (!nearStar) skyLocations_.push_back(y * width_ + x);
        }
    }
    const int64_t plane = width_ * height_;
    for (int64_t c = 0; c < channels_; ++c) {
        std::vector<float> samples;
        std::vector<double> finite;
        for (const auto location : skyLocations_) {
            const int64_t i = c * plane + location;
            const float v = complete && usable(image, i) ? image.pixels[static_cast<size_t>(i)] : NAN;
            samples.push_back(v);
            if (std::isfinite(v)) finite.push_back(v);
        }
        skySamples_.push_back(std::move(samples));
        referenceSky_.push_back(median(std::move(finite)).value_or(NAN));
    }
}

int64_t LightNormalization::referenceStarCount() const {
    return std::ranges::count_if(fluxes_, [](const auto& f) { return f.has_value(); });
}

std::optional<Correction> LightNormalization::correction(const FITS& light) const {
    // A light on another grid has nothing to compare.
    if (!sameGrid(light, width_, height_, channels_)) return std::nullopt;
    if (const auto gain = gainOf(light)) return skyMatch(light, *gain);
    // A light behind cloud may show too few stars for a gain; its sky, an
    // offset and a glow across the frame, needs none.
    auto correction = skyMatch(light, {.gain = 1, .stars = 0});
    if (correction) correction->skyOnly = true;
    return correction;
}

std::optional<LightNormalization::Gain> LightNormalization::gainOf(const FITS& light) const {
    std::vector<double> ratios;
    for (size_t k = 0; k < apertures_.size(); ++k) {
        if (!fluxes_[k]) continue;
        if (const auto flux = starFlux(light, apertures_[k])) ratios.push_back(std::log(*fluxes_[k] / *flux));
    }
    if (ratios.size() < fewestRatios) return std::nullopt;
    const double m = *median(ratios);
    std::vector<double> deviations;
    deviations.reserve(ratios.size());
    for (const double r : ratios) deviations.push_back(std::abs(r - m));
    const double mad = *median(deviations);
    if (!(mad < largestRatioSpread)) return std::nullopt;
    const double window = std::clamp(windowPerSpread * mad, narrowestWindow, widestWindow);
    std::vector<double> kept;
    for (const double r : ratios) {
        if (std::abs(r - m) <= window) kept.push_back(r);
    }
    if (kept.size() < fewestRatios) return std::nullopt;
    const double gain = std::exp(*median(kept));
    if (!(gain >= smallestGain && gain <= largestGain)) return std::nullopt;
    return Gain{.gain = gain, .stars = static_cast<int64_t>(kept.size())};
}

std::optional<Correction> LightNormalization::skyMatch(const FITS& light, Gain fitted) const {
    const double gain = fitted.gain;
    Correction correction{.gain = gain, .stars = fitted.stars, .width = width_};
    const int64_t plane = width_ * height_;
    const double cx = static_cast<double>(width_ - 1) / 2, cy = static_cast<double>(height_ - 1) / 2;
    bool sloped = false;
    for (int64_t c = 0; c < channels_; ++c) {
        const auto& reference = skySamples_[static_cast<size_t>(c)];
        std::vector<SkyRecord> records;
        for (size_t i = 0; i < skyLocations_.size(); ++i) {
            const int64_t at = c * plane + skyLocations_[i];
            const int64_t row = skyLocations_[i] / width_;
            if (std::isfinite(reference[i]) && usable(light, at))
                records.push_back({static_cast<double>(skyLocations_[i] % width_) - cx, static_cast<double>(row) - cy,
                                   static_cast<double>(reference[i]) -
                                       gain * static_cast<double>(light.pixels[static_cast<size_t>(at)])});
        }
        if (records.size() < fewestSkyRecords || !std::isfinite(referenceSky_[static_cast<size_t>(c)]))
            return std::nullopt;
        std::vector<double> differences;
        for (const auto& r : records) differences.push_back(r.difference);
        double offset = *median(differences);
        std::array<double, 2> slope{0, 0};
        if (const auto fit = skyPlane(records)) {
            // A glow of less than half a sample's noise across the frame, or
            // one the noise of the sampled sky could leave, is left to the
            // flat offset.
            const double across = std::abs(fit->slope[0]) * static_cast<double>(width_) +
                                  std::abs(fit->slope[1]) * static_cast<double>(height_);
            const double uncertain =
                fit->slopeError[0] * static_cast<double>(width_) + fit->slopeError[1] * static_cast<double>(height_);
            if (across > std::max(smallestGlow * fit->noise, glowSignificance * uncertain)) {
                offset = fit->offset;
                slope = fit->slope;
                sloped = true;
            }
        }
        correction.offsets.push_back(offset);
        correction.slopes.push_back(slope);
    }
    if (!sloped) correction.slopes.clear();
    return correction;
}

std::optional<Correction> LightNormalization::ownGlow(std::span<const Correction> added) const {
    if (channels_ < 1 || width_ <= 0 || height_ <= 0) return std::nullopt;
    const double cx = static_cast<double>(width_ - 1) / 2, cy = static_cast<double>(height_ - 1) / 2;
    const auto across = [&](std::array<double, 2> slope) {
        return std::abs(slope[0]) * static_cast<double>(width_) + std::abs(slope[1]) * static_cast<double>(height_);
    };
    Correction glow{.gain = 1, .offsets = std::vector<double>(static_cast<size_t>(channels_), 0.0), .width = width_};
    double referenceGlow = 0, lightsGlow = 0;
    for (int64_t c = 0; c < channels_; ++c) {
        const auto channel = static_cast<size_t>(c);
        std::vector<SkyRecord> records;
        for (size_t i = 0; i < skyLocations_.size(); ++i) {
            const int64_t row = skyLocations_[i] / width_;
            if (const float v = skySamples_[channel][i]; std::isfinite(v))
                records.push_back({static_cast<double>(skyLocations_[i] % width_) - cx, static_cast<double>(row) - cy,
                                   static_cast<double>(v)});
        }
        const auto own = records.size() >= fewestSkyRecords ? skyPlane(records) : std::nullopt;
        if (!own) return std::nullopt;
        std::array<double, 2> shared{};
        for (size_t axis = 0; axis < 2; ++axis) {
            std::vector<double> values{0};  // the reference's own
            for (const auto& correction : added)
                values.push_back(channel < correction.slopes.size() ? correction.slopes[channel][axis] : 0.0);
            shared[axis] = *median(std::move(values));
        }
        glow.slopes.push_back({-shared[0], -shared[1]});
        referenceGlow += across(own->slope);
        lightsGlow += across({own->slope[0] - shared[0], own->slope[1] - shared[1]});
    }
    if (!(lightsGlow < referenceGlow)) return std::nullopt;
    return glow;
}

void Correction::apply(std::span<float> pixels, std::span<uint8_t> quality, int64_t plane) const {
    const auto planeSize = static_cast<size_t>(std::max<int64_t>(plane, 0));
    for (size_t c = 0; c < offsets.size(); ++c) {
        checkCancellation();
        const size_t start = c * planeSize;
        const size_t stop = std::min({start + planeSize, pixels.size(), quality.size()});
        if (stop <= start) continue;
        // Each sample on its own: the blocks may go to any worker.
        const auto correctRun = [&](size_t first, size_t end, Offset offset) {
            size_t i = first;
            for (; i + laneSamples <= end; i += laneSamples) {
                const Offset lane{offset.at(i - first), offset.step};
                if (!correctLane(pixels.data() + i, quality.data() + i, lane, gain))
                    correctEach(pixels.data() + i, quality.data() + i, laneSamples, lane, gain);
            }
            correctEach(pixels.data() + i, quality.data() + i, end - i, {offset.at(i - first), offset.step}, gain);
        };
        if (c >= slopes.size() || width <= 0) {
            const auto blocks = static_cast<int64_t>((stop - start + samplesPerCheck - 1) / samplesPerCheck);
            parallelFor(blocks, [&](Range range) {
                for (const auto b : range) {
                    checkCancellation();
                    const size_t first = start + static_cast<size_t>(b) * samplesPerCheck;
                    correctRun(first, std::min(stop, first + samplesPerCheck), {offsets[c], 0});
                }
            });
            continue;
        }
        // A sloped sky row by row, from the offset at the row's first sample.
        const auto columns = static_cast<size_t>(width);
        const auto rows = static_cast<int64_t>((stop - start + columns - 1) / columns);
        const double cx = static_cast<double>(width - 1) / 2;
        const int64_t height = static_cast<int64_t>(planeSize) / width;
        const double cy = static_cast<double>(height - 1) / 2;
        const auto [sx, sy] = slopes[c];
        parallelFor(rows, [&](Range range) {
            checkCancellation();
            for (const auto y : range) {
                const size_t first = start + static_cast<size_t>(y) * columns;
                const double rowOffset = offsets[c] + sy * (static_cast<double>(y) - cy) - sx * cx;
                correctRun(first, std::min(stop, first + columns), {rowOffset, sx});
            }
        });
    }
}

}  // namespace tarvo

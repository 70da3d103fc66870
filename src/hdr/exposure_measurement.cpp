#include "hdr/exposure_measurement.h"

#include "image/plateau.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>

namespace tarvo::exposure {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// The level grid keeps about this many points whatever the image size.
constexpr double levelGridPoints = 130'000;
// Plateaus and the assessment look at a finer grid.
constexpr double fineGridPoints = 3'000'000;
// Fewer common samples than this cannot give a robust level.
constexpr size_t fewestPairs = 101;
// A plateau's samples differ from their four neighbours by at most this
// share of their level, and a channel shows one at this many grid points.
constexpr float plateauEvenness = 0.004f;
constexpr int enoughPlateauPoints = 4;
// A gain whose relative standard error is above this is reported as rough.
constexpr double roughGain = 0.005;

std::span<const uint8_t> qualitySpan(const std::optional<SharedBuffer<uint8_t>>& quality) {
    return quality ? quality->span() : std::span<const uint8_t>{};
}

struct Pair {
    float longValue;
    float shortValue;
};

// A grid of every step-th column and row, two pixels inside the edges.
struct Grid {
    int64_t step = 1;
    static Grid of(int64_t plane, double points) {
        auto step = static_cast<int64_t>(std::sqrt(static_cast<double>(plane) / points));
        return {step < 2 ? 1 : step};
    }
};

// How many rows a grid of every step-th row from 2 while row < height − 2 visits.
int64_t gridRows(int64_t height, int64_t step) { return height - 2 > 2 ? (height - 4 + step - 1) / step : 0; }

// Runs scan(row, part) for the rows 0 … rows − 1 in bands of rows side by
// side, each band filling a part of its own that starts as `empty`. The
// parts come back in the order of their rows, so whatever is gathered from
// them in that order does not depend on the number of workers.
template <class Part, class Scan>
std::vector<Part> inRowBands(int64_t rows, const Part& empty, const Scan& scan) {
    constexpr int64_t bandRows = 32;
    std::vector<Part> parts(static_cast<size_t>((rows + bandRows - 1) / bandRows), empty);
    parallelFor(static_cast<int64_t>(parts.size()), [&](Range range) {
        for (const auto band : range) {
            checkCancellation();
            auto& part = parts[static_cast<size_t>(band)];
            for (int64_t row = band * bandRows; row < std::min(rows, (band + 1) * bandRows); ++row) scan(row, part);
        }
    });
    return parts;
}

// Bins of values, joined band after band.
template <class T, size_t N>
void appendBins(std::array<std::vector<T>, N>& to, const std::array<std::vector<T>, N>& from) {
    for (size_t k = 0; k < N; ++k) to[k].insert(to[k].end(), from[k].begin(), from[k].end());
}

uint8_t shorterFlags(std::span<const float> pixels, const std::optional<SharedBuffer<uint8_t>>& quality, int64_t i) {
    return PixelQuality::sample(pixels[static_cast<size_t>(i)],
                                quality ? std::optional<uint8_t>((*quality)[static_cast<size_t>(i)]) : std::nullopt);
}

// The long master as the aligned short master sees the sky. Resampling
// with Catmull-Rom weights keeps a sample's level and second moment, but at
// a fraction f between the short master's pixels its weights have a fourth
// moment m4(f) < 0, which lowers star peaks a little and lifts their
// flanks. Comparing raw long samples with such samples biases the gain on
// star fields by about a per cent; a long sample spread in the same way is
// compared like with like. The spread is a 5 × 5 separable kernel with no
// second moment and the fourth moment of the resampling along each of the
// short master's axes.
class MatchedLong {
public:
    static constexpr int64_t reach = 2;

    // `resampling` is the alignment the short master was resampled with;
    // none when it lies on the long grid as it was taken.
    MatchedLong(const FITS& longMaster, const Alignment* resampling)
        : long_(longMaster),
          samples_(longMaster.pixels.data()),
          flags_(longMaster.quality ? longMaster.quality->data() : nullptr),
          resampling_(resampling) {
        if (resampling_) {
            const double scale2 = resampling_->a * resampling_->a + resampling_->b * resampling_->b;
            cos2_ = resampling_->a * resampling_->a / scale2;
            scale2_ = scale2;
            // m4 is never above zero, so along each axis only the two outer
            // weights, m4 / 24, are negative, at most o = largestFourthMoment
            // / 24 in size; the negative products of the two axes' weights
            // sum to at most 4o + 8o².
            const double outer = 1.01 * largestFourthMoment / 24 / (scale2 * scale2);
            negativeShare_ = 4 * outer + 8 * outer * outer;
        }
    }

    // The spread long sample of channel c at (x, y), at least `reach`
    // pixels inside the edges; none when a sample it spreads is not usable.
    std::optional<float> at(int64_t c, int64_t x, int64_t y) const {
        const int64_t w = long_.width, i = c * long_.plane() + y * w + x;
        if (!resampling_) {
            if (!PixelQuality::isUsable(long_.qualityAt(i))) return std::nullopt;
            return samples_[i];
        }
        const auto p = resampling_->point({static_cast<double>(x), static_cast<double>(y)});
        const double mx = fourthMoment(p.x - std::floor(p.x)), my = fourthMoment(p.y - std::floor(p.y));
        const double scale4 = scale2_ * scale2_;
        const auto wx = weights((cos2_ * mx + (1 - cos2_) * my) / scale4);
        const auto wy = weights(((1 - cos2_) * mx + cos2_ * my) / scale4);
        float sum = 0;
        for (int64_t dy = -reach; dy <= reach; ++dy) {
            float row = 0;
            for (int64_t dx = -reach; dx <= reach; ++dx) {
                const int64_t k = i + dy * w + dx;
                // A sample that is no number makes the sum none, flagged or not.
                if (flags_ && !PixelQuality::isUsable(flags_[k])) return std::nullopt;
                row += wx[static_cast<size_t>(dx + reach)] * samples_[k];
            }
            sum += wy[static_cast<size_t>(dy + reach)] * row;
        }
        return std::isfinite(sum) ? std::optional(sum) : std::nullopt;
    }

    // Whether at() is surely below `level` or none, told from the extremes
    // of the samples it spreads without working out its weights: most of a
    // frame is sky far below the levels the gain is measured at. The weights
    // sum to one, and those below zero to at most `negativeShare_`, so the
    // spread sample exceeds the largest by at most that share of the range.
    bool surelyBelow(int64_t c, int64_t x, int64_t y, float level) const {
        if (!resampling_) return false;
        const int64_t w = long_.width, i = c * long_.plane() + y * w + x;
        float lowest = samples_[i], highest = lowest;
        for (int64_t dy = -reach; dy <= reach; ++dy)
            for (int64_t dx = -reach; dx <= reach; ++dx) {
                const float v = samples_[i + dy * w + dx];
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        if (!(std::isfinite(lowest) && std::isfinite(highest))) return false;
        const double bound = static_cast<double>(highest) +
                             negativeShare_ * (static_cast<double>(highest) - static_cast<double>(lowest));
        // A margin far wider than the rounding of the weights and the sums.
        const double margin = 1e-4 * (std::abs(bound) + std::abs(static_cast<double>(level)));
        return bound + margin < static_cast<double>(level);
    }

private:
    // The size of fourthMoment() at its largest, at f = 0.5.
    static constexpr double largestFourthMoment = 0.5625;

    // The fourth moment of the Catmull-Rom weights about a point at
    // fraction f past a pixel.
    static double fourthMoment(double f) {
        const auto kernel = [](double t) {
            t = std::abs(t);
            return t < 1 ? (1.5 * t - 2.5) * t * t + 1 : ((-0.5 * t + 2.5) * t - 4) * t + 2;
        };
        double m4 = 0;
        for (const double k : {-1.0, 0.0, 1.0, 2.0}) {
            const double t = k - f;
            m4 += kernel(t) * t * t * t * t;
        }
        return m4;
    }

    // Weights at −2 … 2 of no second moment and fourth moment m4.
    static std::array<float, 5> weights(double m4) {
        const double outer = m4 / 24, inner = -4 * outer;
        const auto o = static_cast<float>(outer), n = static_cast<float>(inner);
        return {o, n, static_cast<float>(1 - 2 * inner - 2 * outer), n, o};
    }

    const FITS& long_;
    const float* samples_;
    const uint8_t* flags_;
    const Alignment* resampling_;
    double cos2_ = 1;
    double scale2_ = 1;
    double negativeShare_ = 0;
};

// A gain and its relative uncertainty, one standard error.
struct Gain {
    float value;
    double uncertainty;
};

// The relative standard error of a gain fitted to bin points: the points'
// short levels scatter as their samples' residuals from the gain's line do,
// over the square root of their count, and a weighted line through the
// points has a slope of that precision. The long levels, of the cleaner
// master, are taken as exact.
double levelSlopeUncertainty(std::span<const Pair> points, std::span<const std::span<const Pair>> members, float gain) {
    double weights = 0, meanLong = 0;
    std::vector<double> weight;
    for (size_t k = 0; k < points.size(); ++k) {
        const auto samples = members[k];
        double sum = 0, squares = 0;
        for (const auto& p : samples) {
            const double r = static_cast<double>(p.shortValue) - static_cast<double>(p.longValue) / gain;
            sum += r;
            squares += r * r;
        }
        const auto n = static_cast<double>(samples.size());
        const double variance = std::max(squares / n - (sum / n) * (sum / n), 0.0) / n;
        weight.push_back(variance > 0 ? 1 / variance : 0);
        weights += weight.back();
        meanLong += weight.back() * points[k].longValue;
    }
    if (!(weights > 0)) return 0;
    meanLong /= weights;
    double spread = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        const double d = points[k].longValue - meanLong;
        spread += weight[k] * d * d;
    }
    // The slope of short on long is 1 / gain; its relative error is the gain's.
    return spread > 0 ? std::sqrt(1 / spread) * gain : std::numeric_limits<double>::infinity();
}

// The gain of one channel from binned bright levels, on every stride-th
// pixel of every stride-th row. A bin's point is the
// mean long and short level of the middle half of its pairs ranked by long
// level: both coordinates come from the same samples, so a bin of a few
// stars' pixels, with wide gaps between its levels, still gives a point on
// the line. Medians taken on each coordinate apart would pick different
// samples there and stray by the width of a gap.
std::optional<Gain> brightSlope(const MatchedLong& matched, const FITS& longMaster, std::span<const float> aligned,
                                const std::optional<SharedBuffer<uint8_t>>& quality, int64_t channel, float sky,
                                float span, int64_t stride) {
    constexpr float edges[] = {0.045f, 0.08f, 0.13f, 0.20f, 0.29f, 0.39f, 0.51f};
    constexpr int binCount = 6;
    constexpr size_t fewestInBin = 18;
    using Bins = std::array<std::vector<Pair>, binCount>;
    const int64_t w = longMaster.width, h = longMaster.height, plane = longMaster.plane();
    const float lowestLevel = sky + edges[0] * span;
    const auto bands = inRowBands(gridRows(h, stride), Bins{}, [&](int64_t row, Bins& bins) {
        const int64_t y = 2 + stride * row;
        for (int64_t x = 2; x < w - 2; x += stride) {
            const int64_t i = channel * plane + y * w + x;
            if (!PixelQuality::isUsable(shorterFlags(aligned, quality, i))) continue;
            if (matched.surelyBelow(channel, x, y, lowestLevel)) continue;
            const auto seen = matched.at(channel, x, y);
            if (!seen) continue;
            const float L = *seen;
            const float level = (L - sky) / span;
            if (!(level >= edges[0] && level < edges[binCount])) continue;
            int bin = 0;
            while (level >= edges[bin + 1]) ++bin;
            bins[static_cast<size_t>(bin)].push_back({L, aligned[static_cast<size_t>(i)]});
        }
    });
    Bins bins;
    for (const auto& band : bands) appendBins(bins, band);
    std::vector<Pair> points;
    std::vector<std::span<const Pair>> middles;
    for (auto& bin : bins) {
        if (bin.size() < fewestInBin) continue;
        std::ranges::stable_sort(bin, {}, &Pair::longValue);
        double sumLong = 0, sumShort = 0;
        const size_t from = bin.size() / 4, to = bin.size() - bin.size() / 4;
        for (size_t k = from; k < to; ++k) {
            sumLong += bin[k].longValue;
            sumShort += bin[k].shortValue;
        }
        const auto n = static_cast<double>(to - from);
        points.push_back({static_cast<float>(sumLong / n), static_cast<float>(sumShort / n)});
        middles.push_back(std::span<const Pair>(bin).subspan(from, to - from));
    }
    if (points.size() < 3) return std::nullopt;
    std::vector<float> slopes;
    for (size_t i = 0; i < points.size(); ++i) {
        for (size_t j = i + 1; j < points.size(); ++j) {
            const float dL = points[j].longValue - points[i].longValue;
            const float dS = points[j].shortValue - points[i].shortValue;
            if (!(dL >= 0.075f * span)) continue;
            const float slope = dL / dS;
            if (slope > 0 && std::isfinite(slope)) slopes.push_back(slope);
        }
    }
    if (slopes.empty()) return std::nullopt;
    const float gain = selectQuantile(slopes, 0.5);
    return Gain{gain, levelSlopeUncertainty(points, middles, gain)};
}

// The gain from binned bright levels on every second pixel of every second
// row, or on every pixel where the short master's noise leaves that gain
// less sure than `denseLevels`: four times the samples halve its error.
std::optional<Gain> levelGain(const MatchedLong& matched, const FITS& longMaster, std::span<const float> aligned,
                              const std::optional<SharedBuffer<uint8_t>>& quality, int64_t channel, float sky,
                              float span) {
    constexpr double denseLevels = 0.0025;
    const auto sparse = brightSlope(matched, longMaster, aligned, quality, channel, sky, span, 2);
    if (sparse && sparse->uncertainty <= denseLevels) return sparse;
    const auto dense = brightSlope(matched, longMaster, aligned, quality, channel, sky, span, 1);
    return dense ? dense : sparse;
}

// The gain of one channel from the light of unclipped stars: the ratio of
// their light in the two masters, each less its local background, within
// apertures wide enough that no light leaves them. Levels compared sample by
// sample mislead where the seeing differs between the masters: the sharper
// star is brighter at its peak and fainter on its flanks, and the slope of
// one level against the other follows the seeing, not the exposure.
//
// The short master is the noisy one, so nothing here is chosen by its
// values: a star counts whatever the sign of its short light, the gain is
// the inverse of the median short over long light (the noise of each star
// is in the numerator, whose median it does not move) and the widths come
// from the sums over all stars. Keeping only stars whose noisy short light
// or spread came out positive kept those whose noise raised them, and made
// a noisy short master seem both brighter and blurred.
class StarLight {
public:
    StarLight(const FITS& longMaster, std::span<const float> aligned,
              const std::optional<SharedBuffer<uint8_t>>& quality)
        : long_(longMaster), aligned_(aligned), quality_(quality) {}

    // The gain where the stars' widths tell that the seeing differed, none
    // where they agree (levels then give a steadier gain) or too few stars
    // can be measured.
    std::optional<Gain> gain(int64_t channel, float sky, float span) const {
        const auto candidates = peaks(channel, sky, span);
        std::vector<std::optional<Star>> stars(candidates.size());
        parallelFor(static_cast<int64_t>(candidates.size()), [&](Range range) {
            checkCancellation();
            for (const auto k : range)
                stars[static_cast<size_t>(k)] = measured(candidates[static_cast<size_t>(k)], span);
        });
        std::vector<float> shares;
        std::vector<Star> kept;
        // The widths of all the stars together, so that the bright ones, whose
        // widths are sure, weigh most.
        Star all{};
        for (const auto& star : stars) {
            if (kept.size() >= mostStars) break;
            if (!star) continue;
            shares.push_back(static_cast<float>(star->shortLight.light / star->longLight.light));
            kept.push_back(*star);
            all += *star;
        }
        if (kept.size() < fewestStars || !all.measurable()) return std::nullopt;
        const double widths = all.widthRatio();
        const auto n = static_cast<double>(kept.size());
        // The widths' uncertainty is the larger of two: the spread of the
        // stars' shares in them (each found by leaving that star out),
        // robust to one star that stands apart, and what the masters' noise
        // alone lends the sums. Noise in a master, above all the short one,
        // spreads its stars' light over the aperture and makes the widths
        // seem to differ where the seeing did not.
        std::vector<float> pseudo;
        for (const auto& star : kept) {
            Star without = all;
            without -= star;
            if (!without.measurable()) return std::nullopt;
            pseudo.push_back(static_cast<float>(n * widths - (n - 1) * without.widthRatio()));
        }
        const double spread = robustSpread(pseudo) / std::sqrt(n);
        const double uncertainty = std::max(spread, all.widthNoise());
        if (!(std::abs(widths - 1) > std::max(sameSeeing, sureWidths * uncertainty))) return std::nullopt;
        const float share = selectQuantile(shares, 0.5);
        const float gain = 1 / share;
        if (!(share > 0 && std::isfinite(gain))) return std::nullopt;
        // The standard error of a median, from the robust spread of the shares.
        const double error = 1.2533 * robustSpread(shares) / std::sqrt(n) / share;
        return Gain{gain, error};
    }

private:
    static constexpr int64_t aperture = 8;  // radius of the star's light
    static constexpr int64_t ring = 11;     // outer radius of its background
    static constexpr size_t fewestStars = 12, mostStars = 4000;
    // A star peaks this share of the span above the sky at least, where
    // noise peaks never reach, and below the levels that may clip.
    static constexpr float lowestPeak = 0.045f, highestPeak = 0.51f;
    // Stars whose widths differ by less than this share, or by less than
    // this many times the uncertainty of their difference, had the same seeing.
    static constexpr double sameSeeing = 0.03, sureWidths = 3;

    // One master's light of a star less its background, its second moment
    // about the peak, and the variances its noise lends them.
    struct Moments {
        double light = 0, spread = 0;
        double lightVariance = 0, spreadVariance = 0, covariance = 0;

        Moments& operator+=(const Moments& m) {
            light += m.light;
            spread += m.spread;
            lightVariance += m.lightVariance;
            spreadVariance += m.spreadVariance;
            covariance += m.covariance;
            return *this;
        }
        Moments& operator-=(const Moments& m) {
            light -= m.light;
            spread -= m.spread;
            lightVariance -= m.lightVariance;
            spreadVariance -= m.spreadVariance;
            covariance -= m.covariance;
            return *this;
        }
        // The variance of log(spread / light).
        double logVariance() const {
            return spreadVariance / (spread * spread) + lightVariance / (light * light) -
                   2 * covariance / (spread * light);
        }
    };

    struct Star {
        Moments longLight, shortLight;

        Star& operator+=(const Star& s) {
            longLight += s.longLight;
            shortLight += s.shortLight;
            return *this;
        }
        Star& operator-=(const Star& s) {
            longLight -= s.longLight;
            shortLight -= s.shortLight;
            return *this;
        }
        bool measurable() const {
            return longLight.light > 0 && longLight.spread > 0 && shortLight.light > 0 && shortLight.spread > 0;
        }
        // The short master's star width over the long master's.
        double widthRatio() const {
            return std::sqrt((shortLight.spread / shortLight.light) / (longLight.spread / longLight.light));
        }
        // The standard error of widthRatio() that the noise alone gives.
        double widthNoise() const {
            return widthRatio() / 2 * std::sqrt(longLight.logVariance() + shortLight.logVariance());
        }
    };

    // 1.4826 times the median absolute deviation from the median (reorders).
    static double robustSpread(std::vector<float> values) {
        const float middle = selectQuantile(values, 0.5);
        for (auto& v : values) v = std::abs(v - middle);
        return 1.4826 * selectQuantile(values, 0.5);
    }

    bool usable(int64_t i) const {
        return PixelQuality::isUsable(long_.qualityAt(i)) &&
               PixelQuality::isUsable(shorterFlags(aligned_, quality_, i));
    }
    // The long master's local maxima in the range of star peaks, in order.
    std::vector<int64_t> peaks(int64_t channel, float sky, float span) const {
        const int64_t w = long_.width, h = long_.height, plane = long_.plane();
        const float* L = long_.pixels.data() + channel * plane;
        using Found = std::vector<int64_t>;
        const auto bands = inRowBands(std::max<int64_t>(0, h - 2 * ring), Found{}, [&](int64_t row, Found& found) {
            const int64_t y = ring + row;
            for (int64_t x = ring; x < w - ring; ++x) {
                const int64_t k = y * w + x;
                const float v = L[k];
                const float level = (v - sky) / span;
                if (!(level >= lowestPeak && level < highestPeak)) continue;
                if (!(v > L[k - 1] && v >= L[k + 1] && v > L[k - w] && v >= L[k + w] && v > L[k - w - 1] &&
                      v > L[k - w + 1] && v >= L[k + w - 1] && v >= L[k + w + 1]))
                    continue;
                // A star stands above the ring around it; a ripple of noise on a cloud does not.
                const float around = std::max({L[k - ring], L[k + ring], L[k - ring * w], L[k + ring * w]});
                if (!(v - around >= lowestPeak * span)) continue;
                found.push_back(channel * plane + k);
            }
        });
        std::vector<int64_t> all;
        for (const auto& band : bands) all.insert(all.end(), band.begin(), band.end());
        return all;
    }

    // Each master's light and spread of the star peaking at sample i, less
    // the median of its ring; none where a sample is not usable. Only the
    // long master's light, the cleaner one, decides which stars count.
    std::optional<Star> measured(int64_t i, float span) const {
        const int64_t w = long_.width;
        std::vector<float> longRing, shortRing;
        for (int64_t dy = -ring; dy <= ring; ++dy)
            for (int64_t dx = -ring; dx <= ring; ++dx) {
                const int64_t r2 = dx * dx + dy * dy;
                if (r2 <= aperture * aperture || r2 > ring * ring) continue;
                const int64_t k = i + dy * w + dx;
                if (!usable(k)) continue;
                longRing.push_back(long_.pixels[static_cast<size_t>(k)]);
                shortRing.push_back(aligned_[static_cast<size_t>(k)]);
            }
        if (longRing.size() < 40) return std::nullopt;
        const auto ringSize = static_cast<double>(longRing.size());
        const double longBackground = selectQuantile(longRing, 0.5);
        const double shortBackground = selectQuantile(shortRing, 0.5);
        // A peak on a smooth cloud, not a star.
        if (!(long_.pixels[static_cast<size_t>(i)] - longBackground >= lowestPeak * span)) return std::nullopt;
        double longLight = 0, shortLight = 0, longSpread = 0, shortSpread = 0;
        double count = 0, r2Sum = 0, r4Sum = 0;
        for (int64_t dy = -aperture; dy <= aperture; ++dy)
            for (int64_t dx = -aperture; dx <= aperture; ++dx) {
                const auto r2 = static_cast<double>(dx * dx + dy * dy);
                if (r2 > aperture * aperture) continue;
                const int64_t k = i + dy * w + dx;
                if (!usable(k)) return std::nullopt;
                const double l = long_.pixels[static_cast<size_t>(k)] - longBackground;
                const double s = aligned_[static_cast<size_t>(k)] - shortBackground;
                longLight += l;
                shortLight += s;
                longSpread += r2 * l;
                shortSpread += r2 * s;
                count += 1;
                r2Sum += r2;
                r4Sum += r2 * r2;
            }
        if (!(longLight > 0 && longSpread > 0 && std::isfinite(shortLight) && std::isfinite(shortSpread)))
            return std::nullopt;
        // The noise of a sample from its ring, and of the ring's median, which
        // every sample of the aperture shares.
        const auto moments = [&](double light, double spread, std::vector<float>& around, double background) {
            for (auto& v : around) v = static_cast<float>(std::abs(v - background));
            const double sigma = 1.4826 * selectQuantile(around, 0.5);
            const double pixel = sigma * sigma, shared = pixel * std::numbers::pi / (2 * ringSize);
            return Moments{.light = light,
                           .spread = spread,
                           .lightVariance = count * pixel + count * count * shared,
                           .spreadVariance = r4Sum * pixel + r2Sum * r2Sum * shared,
                           .covariance = r2Sum * pixel + count * r2Sum * shared};
        };
        return Star{moments(longLight, longSpread, longRing, longBackground),
                    moments(shortLight, shortSpread, shortRing, shortBackground)};
    }

    const FITS& long_;
    std::span<const float> aligned_;
    const std::optional<SharedBuffer<uint8_t>>& quality_;
};

// The gain of one channel from its pairs sorted by long level, when the
// bright bins are too thin: a two-point estimate refined by a robust fit on
// the upper half.
std::optional<Gain> fallbackSlope(const std::vector<Pair>& sorted, float sky, float span) {
    const auto n = static_cast<int64_t>(sorted.size());
    const float low = sorted[static_cast<size_t>(n / 8)].longValue;
    const float high = sorted[static_cast<size_t>(n * 997 / 1000)].longValue;
    const float cap = std::min(sky + 0.5f * span, high);
    std::vector<Pair> kept;
    for (const auto& p : sorted)
        if (p.longValue >= low && p.longValue <= cap) kept.push_back(p);
    const auto N = static_cast<int64_t>(kept.size());
    if (N <= 100) return std::nullopt;

    const auto shortMedian = [&](int64_t from, int64_t to) {
        std::vector<float> values;
        for (int64_t k = from; k < to; ++k) values.push_back(kept[static_cast<size_t>(k)].shortValue);
        return selectQuantile(values, 0.5);
    };
    const float v = shortMedian(N / 8, N / 4);
    const float B = shortMedian(N * 97 / 100, N * 995 / 1000);
    const float D = kept[static_cast<size_t>(N / 8 + (N / 4 - N / 8) / 2)].longValue;
    const float E = kept[static_cast<size_t>(N * 97 / 100 + (N * 995 / 1000 - N * 97 / 100) / 2)].longValue - D;
    float h = E / (B - v);
    if (!(h > 0 && std::isfinite(h))) return std::nullopt;

    // The line is fitted as short level against long level: the long
    // master's levels are the clean ones, so its errors lie along the short
    // axis, where a least-squares fit expects them. Fitted the other way the
    // short master's noise would flatten the slope and lower the gain.
    const std::span<const Pair> upper = std::span(kept).subspan(static_cast<size_t>(N / 2));
    std::vector<float> residuals(upper.size()), deviations(upper.size());
    double uncertainty = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < upper.size(); ++k) residuals[k] = upper[k].longValue - h * upper[k].shortValue;
        std::vector<float> ordered = residuals;
        const float I = selectQuantile(ordered, 0.5);
        for (size_t k = 0; k < upper.size(); ++k) deviations[k] = std::abs(residuals[k] - I);
        const float K = selectQuantile(deviations, 0.5);
        const float limit = std::max(4.5f * K, 0.003f * E);
        double P = 0, O = 0, M = 0, Q = 0, R = 0, Y = 0;
        for (size_t k = 0; k < upper.size(); ++k) {
            if (!(std::abs(residuals[k] - I) <= limit)) continue;
            const double x = static_cast<double>(upper[k].longValue) - static_cast<double>(D);
            const double y = static_cast<double>(upper[k].shortValue) - static_cast<double>(v);
            P += 1;
            O += x;
            M += y;
            Q += x * x;
            R += x * y;
            Y += y * y;
        }
        const double det = Q * P - O * O;
        if (det > 0 && P > 2) {
            const double slope = (R * P - M * O) / det;
            const auto s = static_cast<float>(1 / slope);
            if (s > 0 && std::isfinite(s) && 0.65f * h < s && s < 1.5f * h) {
                h = s;
                const double intercept = (M - slope * O) / P;
                const double squares = Y - 2 * slope * R - 2 * intercept * M + slope * slope * Q +
                                       2 * slope * intercept * O + intercept * intercept * P;
                const double residualVariance = std::max(squares, 0.0) / (P - 2);
                uncertainty = std::sqrt(residualVariance * P / det) / slope;
            }
        }
    }
    return Gain{h, uncertainty};
}

// The level grid of step 1: pairs per channel and the per-point maxima and
// means; for the photometry, the pairs again with the long sample spread as
// the resampling spread the short one. Bands of rows are gathered side by
// side and joined in order, so the lists do not depend on the number of
// workers.
struct LevelGrid {
    std::vector<std::vector<Pair>> pairs;
    std::vector<std::vector<Pair>> matchedPairs;
    std::vector<float> longMaxima;
    std::vector<float> shortMaxima;
    std::vector<float> longMeans;

    LevelGrid(const FITS& longMaster, const MatchedLong& matched, std::span<const float> aligned,
              const std::optional<SharedBuffer<uint8_t>>& quality)
        : LevelGrid(longMaster.channels) {
        const int64_t step = Grid::of(longMaster.plane(), levelGridPoints).step;
        const auto bands = inRowBands(gridRows(longMaster.height, step), *this, [&](int64_t row, LevelGrid& part) {
            part.addRow(longMaster, matched, aligned, quality, 2 + row * step, step);
        });
        for (const auto& band : bands) join(band);
    }

private:
    explicit LevelGrid(int64_t channels)
        : pairs(static_cast<size_t>(channels)), matchedPairs(static_cast<size_t>(channels)) {}

    void addRow(const FITS& longMaster, const MatchedLong& matched, std::span<const float> aligned,
                const std::optional<SharedBuffer<uint8_t>>& quality, int64_t y, int64_t step) {
        const int64_t w = longMaster.width, plane = longMaster.plane(), channels = longMaster.channels;
        for (int64_t x = 2; x < w - 2; x += step) {
            float largestShort = negativeInfinity, largestLong = negativeInfinity, sum = 0;
            bool everyChannel = true;
            for (int64_t c = 0; c < channels; ++c) {
                const int64_t i = c * plane + y * w + x;
                const float L = longMaster.pixels[static_cast<size_t>(i)];
                const float S = aligned[static_cast<size_t>(i)];
                const bool longUsable = PixelQuality::isUsable(longMaster.qualityAt(i));
                const bool shortUsable = PixelQuality::isUsable(shorterFlags(aligned, quality, i));
                if (longUsable && shortUsable) {
                    pairs[static_cast<size_t>(c)].push_back({L, S});
                    if (const auto seen = matched.at(c, x, y))
                        matchedPairs[static_cast<size_t>(c)].push_back({*seen, S});
                }
                if (shortUsable) largestShort = std::max(largestShort, S);
                if (longUsable) {
                    largestLong = std::max(largestLong, L);
                    sum += L;
                } else {
                    everyChannel = false;
                }
            }
            if (std::isfinite(largestLong)) longMaxima.push_back(largestLong);
            if (std::isfinite(largestShort)) shortMaxima.push_back(largestShort);
            if (everyChannel && std::isfinite(sum)) longMeans.push_back(sum / static_cast<float>(channels));
        }
    }

    void join(const LevelGrid& band) {
        const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        for (size_t c = 0; c < pairs.size(); ++c) {
            append(pairs[c], band.pairs[c]);
            append(matchedPairs[c], band.matchedPairs[c]);
        }
        append(longMaxima, band.longMaxima);
        append(shortMaxima, band.shortMaxima);
        append(longMeans, band.longMeans);
    }
};

struct Peaks {
    std::vector<float> longPeaks, shortPeaks;
    float referenceWhite = 0;
};

// Step 6, over every sample: the peaks of both masters and the reference white.
Peaks measurePeaks(const FITS& longMaster, std::span<const float> aligned,
                   const std::optional<SharedBuffer<uint8_t>>& alignedQuality, bool shortHadQuality,
                   std::span<const float> gains, std::span<const float> offsets, float signalPeak) {
    const int64_t plane = longMaster.plane(), channels = longMaster.channels;
    const int64_t blocksPerPlane = (plane + 262'143) / 262'144;
    const int64_t blocks = blocksPerPlane * channels;
    struct BlockPeaks {
        float longPeak = 0, shortPeak = 0, white = negativeInfinity;
    };
    std::vector<BlockPeaks> found(static_cast<size_t>(blocks));
    const uint8_t* longFlags = longMaster.quality ? longMaster.quality->data() : nullptr;
    const uint8_t* shortFlags = alignedQuality && shortHadQuality ? alignedQuality->data() : nullptr;
    parallelFor(blocks, [&](Range range) {
        for (const auto block : range) {
            checkCancellation();
            const int64_t c = block / blocksPerPlane;
            const int64_t first = c * plane + (block % blocksPerPlane) * 262'144;
            const int64_t last = std::min(first + 262'144, (c + 1) * plane);
            const float gain = gains[static_cast<size_t>(c)], offset = offsets[static_cast<size_t>(c)];
            BlockPeaks peaks;
            for (int64_t i = first; i < last; ++i) {
                const auto k = static_cast<size_t>(i);
                const float L = longMaster.pixels[k];
                const float S = aligned[k];
                const float scaled = offset + gain * S;
                if (std::isfinite(L)) {
                    peaks.longPeak = std::max(peaks.longPeak, L);
                    if (!longFlags || PixelQuality::isUsable(longFlags[k])) peaks.white = std::max(peaks.white, L);
                }
                if (std::isfinite(scaled)) {
                    peaks.shortPeak = std::max(peaks.shortPeak, S);
                    if (!shortFlags || PixelQuality::isUsable(shortFlags[k]))
                        peaks.white = std::max(peaks.white, scaled);
                }
            }
            found[static_cast<size_t>(block)] = peaks;
        }
    });
    Peaks result{std::vector<float>(static_cast<size_t>(channels), 0.0f),
                 std::vector<float>(static_cast<size_t>(channels), 0.0f), signalPeak};
    for (int64_t block = 0; block < blocks; ++block) {
        const auto c = static_cast<size_t>(block / blocksPerPlane);
        const auto& peaks = found[static_cast<size_t>(block)];
        result.longPeaks[c] = std::max(result.longPeaks[c], peaks.longPeak);
        result.shortPeaks[c] = std::max(result.shortPeaks[c], peaks.shortPeak);
        result.referenceWhite = std::max(result.referenceWhite, peaks.white);
    }
    return result;
}

}  // namespace

std::string channelName(int64_t channels, int64_t c) {
    if (channels == 1) return "Mono";
    constexpr const char* names[] = {"R", "G", "B"};
    return names[std::clamp<int64_t>(c, 0, 2)];
}

std::pair<float, float> levels(std::vector<float>& maxima) {
    const float top = selectQuantile(maxima, 0.99998);
    const float typical = selectQuantile(maxima, 0.5);
    return {typical, top};
}

PairMeasurement measurePair(const FITS& longMaster, std::span<const float> aligned,
                            const std::optional<SharedBuffer<uint8_t>>& alignedQuality, bool shortHadQuality,
                            const Alignment* resampling) {
    const MatchedLong matched(longMaster, resampling);
    const StarLight starLight(longMaster, aligned, alignedQuality);
    LevelGrid grid(longMaster, matched, aligned, alignedQuality);
    PairMeasurement m;
    std::tie(m.signalFloor, m.signalPeak) = levels(grid.longMaxima);
    if (!(m.signalFloor < m.signalPeak) || grid.longMeans.size() < fewestPairs)
        throw HDRError("El máster largo no tiene suficiente rango de señal.");
    const float span = m.signalPeak - m.signalFloor;

    const int64_t channels = longMaster.channels;
    std::vector<std::optional<Gain>> channelGains;
    // Every channel's pairs, raw and spread, sorted by long level side by side.
    parallelFor(2 * channels,
                [&](Range range) {
                    for (const auto k : range) {
                        auto& list = k < channels ? grid.pairs[static_cast<size_t>(k)]
                                                  : grid.matchedPairs[static_cast<size_t>(k - channels)];
                        std::ranges::stable_sort(list, {}, &Pair::longValue);
                    }
                },
                {.grain = 1});
    for (int64_t c = 0; c < channels; ++c) {
        const auto& pairs = grid.pairs[static_cast<size_t>(c)];
        if (pairs.size() < fewestPairs) throw HDRError("Las imágenes apenas se solapan.");
        const float sky = pairs[pairs.size() / 2].longValue;
        std::vector<float> deviations;
        deviations.reserve(pairs.size());
        for (const auto& p : pairs) deviations.push_back(std::abs(p.longValue - sky));
        const float noise = 1.4826f * selectQuantile(deviations, 0.5);
        m.skyNoise.emplace_back(sky, noise);
        const auto& matchedPairs = grid.matchedPairs[static_cast<size_t>(c)];
        auto gain = starLight.gain(c, sky, span);
        if (!gain) gain = levelGain(matched, longMaster, aligned, alignedQuality, c, sky, span);
        if (!gain && matchedPairs.size() >= fewestPairs) gain = fallbackSlope(matchedPairs, sky, span);
        channelGains.push_back(gain);
    }

    std::vector<float> valid;
    for (const auto& gain : channelGains)
        if (gain) valid.push_back(gain->value);
    std::ranges::sort(valid);
    if (valid.empty()) throw HDRError("No pude medir una relación de señal coherente entre los másteres.");
    const float typicalGain = quantile(valid, 0.5);
    bool missing = false;
    double largestUncertainty = 0;
    for (const auto& gain : channelGains) {
        m.gains.push_back(gain ? gain->value : typicalGain);
        m.gainUncertainties.push_back(gain ? gain->uncertainty : std::numeric_limits<double>::infinity());
        missing |= !gain;
        if (gain) largestUncertainty = std::max(largestUncertainty, gain->uncertainty);
    }
    // A gain known only this roughly would show in the restored light: the
    // user is told, with the size of the doubt, rather than left to trust it.
    if (!(largestUncertainty <= roughGain)) {
        const double percent = std::ceil(100 * largestUncertainty);
        m.warnings.push_back(
            (std::isfinite(percent) && percent < 100
                 ? LocalizedText("La corta tiene tanto ruido que la escala entre exposiciones solo se conoce a "
                                 "±%@ %%. Revisa el brillo de lo recuperado.",
                                 static_cast<int>(percent))
                 : LocalizedText("La corta tiene tanto ruido que la escala entre exposiciones es incierta. Revisa "
                                 "el brillo de lo recuperado."))
                .localized());
    }
    if (missing)
        m.warnings.push_back(
            LocalizedText("Un canal tiene poca señal en común. Se ha usado la escala de los otros canales.")
                .localized());
    if (valid.back() > 1.3f * valid.front())
        m.warnings.push_back(LocalizedText("La escala difiere mucho entre canales. Revisa que los FITS estén sin "
                                           "estirar y con el mismo filtro.")
                                 .localized());

    for (int64_t c = 0; c < channels; ++c) {
        const auto& pairs = grid.matchedPairs[static_cast<size_t>(c)];
        const float gain = m.gains[static_cast<size_t>(c)];
        std::vector<float> differences;
        for (size_t k = pairs.size() / 3; k < 2 * pairs.size() / 3; ++k)
            differences.push_back(pairs[k].longValue - gain * pairs[k].shortValue);
        m.offsets.push_back(selectQuantile(differences, 0.5));
    }

    auto peaks = measurePeaks(longMaster, aligned, alignedQuality, shortHadQuality, m.gains, m.offsets, m.signalPeak);
    m.longPeaks = std::move(peaks.longPeaks);
    m.shortPeaks = std::move(peaks.shortPeaks);
    m.referenceWhite = peaks.referenceWhite;
    m.longMeans = std::move(grid.longMeans);
    m.shortMaxima = std::move(grid.shortMaxima);
    return m;
}

std::vector<std::string> sharedPlateaus(const FITS& longMaster, std::span<const float> shortest,
                                        const std::optional<SharedBuffer<uint8_t>>& shortestQuality,
                                        std::span<const float> longPeaks, std::span<const float> shortPeaks) {
    const int64_t w = longMaster.width, h = longMaster.height, plane = longMaster.plane();
    const int64_t channels = longMaster.channels;
    const int64_t step = Grid::of(plane, fineGridPoints).step;
    const auto even = [&](std::span<const float> pixels, int64_t i) {
        const float o = pixels[static_cast<size_t>(i)];
        const float tolerance = plateauEvenness * o;
        for (const int64_t neighbour : {i - 1, i + 1, i - w, i + w})
            if (!(std::abs(pixels[static_cast<size_t>(neighbour)] - o) <= tolerance)) return false;
        return true;
    };
    const auto& longPixels = longMaster.pixels;
    // The grid points bright and even in both masters, found in bands of
    // rows side by side and kept in the order of the scan.
    using Found = std::vector<int64_t>;
    const auto bands = inRowBands(gridRows(h, step), Found{}, [&](int64_t row, Found& found) {
        const int64_t y = 2 + row * step;
        for (int64_t x = 2; x < w - 2; x += step) {
            for (int64_t c = 0; c < channels; ++c) {
                const float longPeak = longPeaks[static_cast<size_t>(c)];
                const float shortPeak = shortPeaks[static_cast<size_t>(c)];
                if (!(longPeak > 0) || !(shortPeak > 0)) continue;
                const int64_t i = c * plane + y * w + x;
                if (!(longPixels[static_cast<size_t>(i)] >= ClippedTop::topShare * longPeak) ||
                    !(shortest[static_cast<size_t>(i)] >= ClippedTop::topShare * shortPeak))
                    continue;
                if (even(longPixels.span(), i) && even(shortest, i)) found.push_back(i);
            }
        }
    });
    // Of those, the clipped tops, in order, until each channel has enough.
    std::vector<int> counts(static_cast<size_t>(channels), 0);
    const PlanarGrid grid{w, h};
    ClippedTop longTop(longPixels.span(), grid, qualitySpan(longMaster.quality), longPeaks);
    ClippedTop shortTop(shortest, grid, qualitySpan(shortestQuality), shortPeaks);
    for (const auto& band : bands)
        for (const int64_t i : band) {
            auto& count = counts[static_cast<size_t>(i / plane)];
            if (count < enoughPlateauPoints && longTop.at(i) && shortTop.at(i)) ++count;
        }
    std::vector<std::string> names;
    for (int64_t c = 0; c < channels; ++c)
        if (counts[static_cast<size_t>(c)] >= enoughPlateauPoints) names.push_back(channelName(channels, c));
    return names;
}

ExposureAssessment assessExposure(const FITS& longMaster, const IntermediateExposure& shorter, float floor,
                                  float span) {
    // Levels from this share of the span above the floor to beyond the top,
    // in bins of `binWidth`.
    constexpr float lowestLevel = 0.35f, beyondTop = 1.05f, binWidth = 0.05f;
    constexpr int binCount = 14;
    constexpr size_t fewestInBin = 16;
    // A bin whose typical excess of the scaled shorter layer over the long
    // one is above `departure`, and above the last consistent bin's by
    // `departureStep`, is where the long master stops following the light.
    constexpr float departure = 0.12f, departureStep = 0.04f;
    // The threshold of a departure in bin k: `firstThreshold` + `thresholdStep` × k.
    constexpr int firstThreshold = 35, thresholdStep = 5;
    const int64_t w = longMaster.width, h = longMaster.height, plane = longMaster.plane();
    const int64_t channels = longMaster.channels;
    const int64_t step = Grid::of(plane, fineGridPoints).step;
    using Bins = std::array<std::vector<float>, binCount>;
    const auto& pixels = longMaster.pixels;
    const auto bands = inRowBands(gridRows(h, step), Bins{}, [&](int64_t row, Bins& bins) {
        const int64_t y = 2 + row * step;
        for (int64_t x = 2; x < w - 2; x += step) {
            const int64_t at = y * w + x;
            int64_t brightest = 0;
            float u = pixels[static_cast<size_t>(at)];
            for (int64_t c = 1; c < channels; ++c) {
                const float v = pixels[static_cast<size_t>(c * plane + at)];
                if (std::isfinite(v) && (u < v || !std::isfinite(u))) {
                    u = v;
                    brightest = c;
                }
            }
            const float level = (u - floor) / span;
            if (!(level >= lowestLevel && level < beyondTop)) continue;
            const int64_t i = brightest * plane + at;
            const float C = shorter.scaled(i, brightest);
            if (!(C > 0 && std::isfinite(C))) continue;
            if (!PixelQuality::isUsable(longMaster.qualityAt(i)) ||
                !PixelQuality::isUsable(shorterFlags(shorter.pixels.span(), shorter.quality, i)))
                continue;
            const auto k = std::min<int64_t>(static_cast<int64_t>((level - lowestLevel) / binWidth), binCount - 1);
            bins[static_cast<size_t>(k)].push_back((C - u) / (u - floor));
        }
    });
    Bins bins;
    for (const auto& band : bands) appendBins(bins, band);

    int consistentBins = 0;
    bool sawHighConsistent = false, sawInconsistent = false;
    std::optional<float> lastConsistent;
    for (int k = 0; k < binCount; ++k) {
        auto& bin = bins[static_cast<size_t>(k)];
        if (bin.size() < fewestInBin) continue;
        const float g = selectQuantile(bin, 0.4);
        if (lastConsistent && g > departure && g - *lastConsistent > departureStep)
            return ExposureAssessment::recoverable(std::clamp(firstThreshold + thresholdStep * k, 45, 98));
        const float low = selectQuantile(bin, 0.15), high = selectQuantile(bin, 0.85);
        if (low >= -0.14f && high <= 0.14f) {
            ++consistentBins;
            lastConsistent = g;
            sawHighConsistent |= k >= 10;
        } else {
            sawInconsistent = true;
        }
    }
    return sawHighConsistent && consistentBins >= 3 && !sawInconsistent ? ExposureAssessment::consistent()
                                                                        : ExposureAssessment::uncertain();
}

namespace {

// Whether a saturated long sample has a usable shorter sample of known
// saturation somewhere: every sample is visited.
bool knownShorterSample(std::span<const uint8_t> flags, std::span<const IntermediateExposure> layers) {
    const auto count = static_cast<int64_t>(flags.size());
    constexpr int64_t block = 262'144;
    std::atomic<bool> found = false;
    parallelFor((count + block - 1) / block, [&](Range range) {
        for (const auto b : range) {
            if (found.load(std::memory_order_relaxed)) return;
            checkCancellation();
            const int64_t last = std::min(count, (b + 1) * block);
            for (int64_t i = b * block; i < last; ++i) {
                if (!(flags[static_cast<size_t>(i)] & PixelQuality::saturated)) continue;
                for (const auto& layer : layers) {
                    if (!layer.quality) continue;
                    const uint8_t f = shorterFlags(layer.pixels.span(), layer.quality, i);
                    if (PixelQuality::isUsable(f) && !(f & PixelQuality::unknownSaturation)) {
                        found.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
            }
        }
    });
    return found.load();
}

// Whether saturated long samples have shorter samples of unknown saturation
// that show no clipped top, at a few points of the fine grid.
bool unclippedShorterSamples(const FITS& longMaster, std::span<const IntermediateExposure> layers) {
    const int64_t w = longMaster.width, h = longMaster.height, plane = longMaster.plane();
    const int64_t step = Grid::of(plane, fineGridPoints).step;
    const auto flags = longMaster.quality->span();
    std::vector<std::vector<float>> peaks;
    std::vector<ClippedTop> tops;
    tops.reserve(layers.size());
    for (const auto& layer : layers) peaks.emplace_back(static_cast<size_t>(longMaster.channels), layer.peak);
    for (size_t k = 0; k < layers.size(); ++k)
        tops.emplace_back(layers[k].pixels.span(), PlanarGrid{w, h}, qualitySpan(layers[k].quality), peaks[k]);
    int supplied = 0;
    for (int64_t c = 0; c < longMaster.channels; ++c)
        for (int64_t y = 2; y < h - 2; y += step) {
            checkCancellation();
            for (int64_t x = 2; x < w - 2; x += step) {
                const int64_t i = c * plane + y * w + x;
                if (!(flags[static_cast<size_t>(i)] & PixelQuality::saturated)) continue;
                for (size_t k = 0; k < layers.size(); ++k) {
                    if (!PixelQuality::isUsable(shorterFlags(layers[k].pixels.span(), layers[k].quality, i)) ||
                        tops[k].at(i))
                        continue;
                    if (++supplied >= enoughPlateauPoints) return true;
                    break;
                }
            }
        }
    return false;
}

}  // namespace

bool saturationRecoverable(const FITS& longMaster, std::span<const IntermediateExposure> layers) {
    if (!longMaster.quality) return false;
    return knownShorterSample(longMaster.quality->span(), layers) || unclippedShorterSamples(longMaster, layers);
}

std::optional<int> suggestedFeather(std::span<const Alignment> checks) {
    std::optional<double> largest;
    for (const auto& check : checks)
        if (check.typicalStarWidth) largest = std::max(largest.value_or(0), 2 * (check.rms + *check.typicalStarWidth));
    if (!largest) return std::nullopt;
    const double feather = std::ceil(*largest);
    // Compared before the cast: a huge or unmeasured residual gives the widest feather.
    if (!(feather < FusionOptions::maximumFeather)) return FusionOptions::maximumFeather;
    return std::max(3, static_cast<int>(feather));
}

void flagClipBelowDeclaredLevel(FITS& master) {
    if (!master.quality) return;
    const int64_t plane = master.plane();
    const auto pixels = master.pixels.span();
    std::optional<std::span<uint8_t>> flags;
    for (int64_t c = 0; c < master.channels; ++c) {
        const auto first = static_cast<size_t>(c * plane);
        const auto values = pixels.subspan(first, static_cast<size_t>(plane));
        const auto stored = master.quality->span().subspan(first, static_cast<size_t>(plane));
        // Flagged samples, or samples of no known level, leave the channel
        // to the flags and to the brightness rule.
        if (std::ranges::any_of(stored, [](uint8_t f) {
                return (f & (PixelQuality::saturated | PixelQuality::unknownSaturation)) != 0;
            }))
            continue;
        float peak = negativeInfinity;
        for (size_t k = 0; k < values.size(); ++k)
            if (PixelQuality::isUsable(stored[k]) && std::isfinite(values[k])) peak = std::max(peak, values[k]);
        if (!(peak > 0)) continue;
        const float top = peak - plateauEvenness * peak;
        const std::vector<float> peaks(static_cast<size_t>(master.channels), peak);
        ClippedTop clipped(pixels, PlanarGrid{master.width, master.height}, {}, peaks);
        int flat = 0;
        for (size_t k = 0; k < values.size() && flat < enoughPlateauPoints; ++k)
            if (values[k] >= top && PixelQuality::isUsable(stored[k]) &&
                clipped.flatAt(static_cast<int64_t>(first + k)))
                ++flat;
        if (flat < enoughPlateauPoints) continue;
        if (!flags) flags = master.quality->mutableSpan();
        for (size_t k = 0; k < values.size(); ++k)
            if (values[k] >= top && PixelQuality::isUsable(stored[k])) (*flags)[first + k] |= PixelQuality::saturated;
    }
}

bool hasUnknownSaturation(const std::optional<SharedBuffer<uint8_t>>& quality) {
    if (!quality) return true;
    const auto flags = quality->span();
    const auto count = static_cast<int64_t>(flags.size());
    std::atomic<bool> found = false;
    parallelFor((count + 262'143) / 262'144, [&](Range range) {
        for (const auto block : range) {
            if (found.load(std::memory_order_relaxed)) return;
            const int64_t last = std::min(count, (block + 1) * 262'144);
            for (int64_t i = block * 262'144; i < last; ++i)
                if (flags[static_cast<size_t>(i)] & PixelQuality::unknownSaturation) {
                    found.store(true, std::memory_order_relaxed);
                    return;
                }
        }
    });
    return found.load();
}

}  // namespace tarvo::exposure

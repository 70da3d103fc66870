// Stars are local maxima of the luminance above a robust threshold that
// pass the shape tests which tell them from hot pixels and trails; the sky
// statistics come from a sparse grid.

#include "registration/star_detection.h"

#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_set>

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
// A flat top may be a block of hot pixels, which reaches no farther than
// itself; a clipped star's light reaches two pixels out on every side.
constexpr int64_t extentReach = 2;
constexpr float minimumExtent = 0.01f;
// A mosaic's hot pixel, or 2 × 2 cell of them, is samples that stand alone:
// the sky lies beside them, on one side at least of any window of up to
// 2 × 2 pixels that holds the peak, even where a star nearby lights another
// side. A star lights every side of the window it is centred in with its
// own light, from a FWHM of about 1.3 pixels on. Demosaicing fills the other
// two colours around each sample, so that a defect lights its neighbours
// like a star, but the mosaic is still there, under one of the four colour
// layouts; under a wrong layout the samples read are interpolated from the
// lit ones and lit too. A plane filled from a mosaic is read through that
// mosaic, whose layout is known.
constexpr float sideShare = 0.01f;
// Sky reads up to this many deviations of a side's mean above the background.
constexpr float sideDeviations = 3;
// A trail stays bright along its line, in two opposite directions, and falls
// to the sky across it; a star, even a trailed one, falls off both ways.
constexpr double lineReach = 5;
constexpr int lineAxes = 8;  // 22.5° apart
constexpr float lineShare = 0.6f;
// Clipped peaks are compared by the area of their flat top; the plateau is
// followed this far.
constexpr int64_t largestPlateau = 4096;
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
        if (image.quality && static_cast<int64_t>(image.quality->size()) >= needed) {
            flags_ = image.quality->data();
            flagPlanes_ = colour_ ? 3 : 1;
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

    // The sample of a colour image's plane 0, 1 or 2.
    float plane(int channel, int64_t x, int64_t y) const {
        const float* planes[3] = {first_, green_, blue_};
        return planes[channel][y * width + x];
    }

    // Whether the reading flagged (x, y) as clipped, in any plane.
    bool clipped(int64_t x, int64_t y) const {
        const int64_t i = y * width + x;
        for (int64_t c = 0; c < flagPlanes_; ++c)
            if (flags_[c * width * height + i] & PixelQuality::saturated) return true;
        return false;
    }

private:
    static float mix(float r, float g, float b) { return ((g + (r + g)) + b) * 0.25f; }

    bool colour_ = false;
    const float* first_ = nullptr;
    const float* green_ = nullptr;
    const float* blue_ = nullptr;
    const uint8_t* flags_ = nullptr;
    int64_t flagPlanes_ = 0;  // none without flags
};

// A star that passed every test, with what ranks it.
struct Candidate {
    Star star;
    float peakValue = 0;   // the luminance at the peak
    bool clipped = false;  // flagged as clipped when it was read
    int64_t flatTop = 1;   // samples of the peak's plateau: above 1 only where it is flat or clipped
    double flux = 0;       // above the background, within the centroid's window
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
    StarDetector(const FITS& image, const StarDetectionOptions& options)
        : lum_(image), quality_(options.quality), colour_(image.channels == 3) {
        if (!colour_ && options.mosaic) readThrough(*options.mosaic);
    }

    StarField run() {
        measureSky();
        auto candidates = scan();
        StarField field;
        field.count = static_cast<int64_t>(candidates.size());
        rank(candidates);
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
        const auto index = [&](double q) { return quantileIndex(static_cast<int64_t>(samples.size()), q); };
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

        if (colour_ || mosaic_) findMosaic(step, offset);

        const float k = quality_ ? qualityThresholdFactor : normalThresholdFactor;
        threshold_ = sky_.median + std::max(k * sky_.interquartile(), tailThresholdFactor * (sky_.q999 - sky_.median));
    }

    // Reads the mosaic samples of a plane filled from this mosaic; without a
    // usable layout of the plane's size, the plane is searched alone.
    void readThrough(const FITS& mosaic) {
        if (mosaic.channels != 1 || mosaic.width != lum_.width || mosaic.height != lum_.height ||
            static_cast<int64_t>(mosaic.pixels.size()) < mosaic.plane() || lum_.width == 0)
            return;
        std::optional<BayerPattern> pattern;
        try {
            pattern = BayerPattern::of(mosaic);
        } catch (const HDRError&) {
            return;
        }
        if (!pattern) return;
        for (int64_t shift = 0; shift < 4; ++shift) {
            bool same = true;
            for (int64_t cell = 0; cell < 4; ++cell)
                same = same && colourAt(cell & 1, cell / 2, shift) == pattern->colorAt(cell & 1, cell / 2);
            if (!same) continue;
            layoutShift_ = shift;
            mosaic_ = mosaic.pixels.data();
            return;
        }
    }

    // The sample of the mosaic at (x, y), whose colour is c: read from the
    // mosaic itself, or from plane c of a demosaiced image.
    float mosaicSample(int c, int64_t x, int64_t y) const {
        return mosaic_ ? mosaic_[y * lum_.width + x] : lum_.plane(c, x, y);
    }

    // The colour layout of the mosaic under a demosaiced image, unless it is
    // known, and the noise of one of its samples. A plane keeps the samples
    // of its own colour as they were and fills the others with means of
    // several, which are quieter: the layout is the one that gives each cell
    // position the plane that is noisiest there. A mosaic read directly has
    // one sample at each position, of its own colour. The noise is that of
    // differences between samples two columns apart, at the same cell
    // position, so that the sky's gradients and nebulae leave it alone. Sampled on every other
    // point of the grid of the sky statistics, each with its three
    // neighbours to the right and below to reach every cell position.
    void findMosaic(int64_t step, int64_t offset) {
        const int64_t stride = 2 * step;
        std::array<std::vector<float>, 12> values;  // by cell position, then plane
        for (int64_t y = offset; y + 1 < lum_.height; y += stride) {
            for (int64_t x = offset; x + 3 < lum_.width; x += stride) {
                for (int64_t k = 0; k < 4; ++k) {
                    const int64_t px = x + (k & 1), py = y + k / 2;
                    for (int c = 0; c < 3; ++c) {
                        if (mosaic_ && c != colourAt(px, py, layoutShift_)) continue;
                        const float d = mosaicSample(c, px + 2, py) - mosaicSample(c, px, py);
                        if (std::isfinite(d)) values[static_cast<size_t>(3 * cellOf(px, py) + c)].push_back(d);
                    }
                }
            }
        }
        std::array<float, 12> spread{};
        for (size_t k = 0; k < values.size(); ++k) {
            auto& list = values[k];
            if (list.size() < 4) continue;
            const float q75 = selectQuantile(list, 0.75), q25 = selectQuantile(list, 0.25);
            spread[k] = (q75 - q25) / interquartileToSigma / std::numbers::sqrt2_v<float>;
        }
        float best = -1;
        const int64_t firstShift = mosaic_ ? layoutShift_ : 0, lastShift = mosaic_ ? layoutShift_ : 3;
        for (int64_t shift = firstShift; shift <= lastShift; ++shift) {
            float sum = 0, largest = 0;
            for (int64_t cell = 0; cell < 4; ++cell) {
                const float s = spread[static_cast<size_t>(3 * cell + colourAt(cell & 1, cell / 2, shift))];
                sum += s;
                largest = std::max(largest, s);
            }
            if (sum > best) {
                best = sum;
                layoutShift_ = shift;
                sampleNoise_ = largest;
            }
        }
    }

    static int64_t cellOf(int64_t x, int64_t y) { return 2 * (y & 1) + (x & 1); }
    // The colour of (x, y) in the layout red, green, green, blue moved by a
    // column when shift is odd and by a row from shift 2 on.
    static int colourAt(int64_t x, int64_t y, int64_t shift) {
        constexpr std::array<int, 4> layout{0, 1, 1, 2};
        return layout[static_cast<size_t>(cellOf(x + shift % 2, y + shift / 2))];
    }

    // Brightest first. Stars clipped at one level no longer tell their
    // brightness by their peaks: those whose tops the reading flagged as
    // clipped, which a flat field leaves at slightly different values, and
    // otherwise those whose flat tops share the highest value. They come
    // first, by the area of the top and then by their flux; the others
    // follow by score; equal keys keep scan order.
    static void rank(std::vector<Candidate>& candidates) {
        float highest = -std::numeric_limits<float>::infinity();
        int64_t atHighest = 0;
        for (const auto& c : candidates) {
            if (c.peakValue > highest) {
                highest = c.peakValue;
                atHighest = 0;
            }
            if (c.peakValue == highest) ++atHighest;
        }
        const auto clipped = [&](const Candidate& c) {
            return c.clipped || (atHighest > 1 && c.peakValue == highest && c.flatTop > 1);
        };
        std::ranges::stable_sort(candidates, [&](const Candidate& a, const Candidate& b) {
            const bool ca = clipped(a), cb = clipped(b);
            if (ca != cb) return ca;
            if (ca) return a.flatTop != b.flatTop ? a.flatTop > b.flatTop : a.flux > b.flux;
            return a.star.score > b.star.score;
        });
    }

    // The candidates in scan order. The rows are scanned in bands of 128 on
    // the worker pool; a quality scan reads the cancellation flag before
    // each band after the first and keeps the bands before the first one it
    // skipped, as a scan from the top that stopped there would.
    std::vector<Candidate> scan() {
        const int64_t firstRow = border, endRow = lum_.height - border;
        if (endRow <= firstRow || lum_.width <= 2 * border) return {};
        const int64_t bands = (endRow + cancellationRows - 1) / cancellationRows;
        std::vector<std::vector<Candidate>> found(static_cast<size_t>(bands));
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
        std::vector<Candidate> candidates;
        for (int64_t band = 0; band < bands && scanned[static_cast<size_t>(band)]; ++band) {
            const auto& stars = found[static_cast<size_t>(band)];
            candidates.insert(candidates.end(), stars.begin(), stars.end());
        }
        return candidates;
    }

    void scanRow(int64_t y, std::vector<float>& buffer, std::vector<Candidate>& out) const {
        const float* row = lum_.row(y, buffer);
        const float threshold = threshold_;
        for (int64_t x = border; x < lum_.width - border; ++x) {
            if (row[x] > threshold) {
                if (auto star = examine(x, y, row[x])) out.push_back(*star);
            }
        }
    }

    // The shape tests of a pixel above the threshold, and its centroid.
    std::optional<Candidate> examine(int64_t x, int64_t y, float v) const {
        const auto L = [&](int64_t dx, int64_t dy) { return lum_.at(x + dx, y + dy); };
        // A maximum; a neighbour that is not a number never rejects. A flat
        // top, as clipping leaves, is taken once: at its first sample in
        // scan order, which no equal neighbour precedes.
        constexpr std::array<std::array<int, 2>, 8> neighbours{
            {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
        // A top the reading flagged as clipped is taken the same way, by its
        // flags, since a flat field divides it into samples that differ. A
        // lone flagged sample is no top.
        const bool clipped = lum_.clipped(x, y) && std::ranges::any_of(neighbours, [&](const auto& d) {
                                 return lum_.clipped(x + d[0], y + d[1]);
                             });
        bool flat = false;
        for (const auto& [dx, dy] : neighbours) {
            const bool before = dy < 0 || (dy == 0 && dx < 0);
            if (clipped) {
                if (!lum_.clipped(x + dx, y + dy)) continue;
                if (before) return std::nullopt;
                flat = true;
                continue;
            }
            const float n = L(dx, dy);
            if (n > v) return std::nullopt;
            if (n == v) {
                if (before) return std::nullopt;
                flat = true;
            }
        }

        std::array<float, 4> around{L(-backgroundReach, 0), L(backgroundReach, 0), L(0, -backgroundReach),
                                    L(0, backgroundReach)};
        std::ranges::sort(around, numbersFirst);
        const float background = (around[1] + around[2]) / 2;
        const float peak = v - background;
        if (!(peak > std::max(2 * sky_.interquartile(), peakAboveSkyFactor * (v - sky_.median)))) return std::nullopt;

        const float m4 = (L(-1, 0) + L(1, 0) + L(0, -1) + L(0, 1)) * 0.25f;
        // A plane read through its mosaic leaves lone samples to the window
        // test: its red and blue samples, filled by a median of the greens
        // around them, leave a sharp star's neighbours as dark as a hot
        // pixel's.
        if (!mosaic_ && !(m4 > background + minimumSpread * peak)) return std::nullopt;
        if (flat && !(weakestSide(x, y) > background + minimumExtent * peak)) return std::nullopt;
        if ((colour_ || mosaic_) && !flat && isMosaicDefect(x, y)) return std::nullopt;
        if (isLine(x, y, background, peak)) return std::nullopt;

        Candidate candidate{.peakValue = v, .clipped = clipped};
        int64_t cx = x, cy = y;
        if (flat) {
            const auto plateau = clipped
                                     ? plateauOf(x, y, [&](int64_t px, int64_t py) { return lum_.clipped(px, py); })
                                     : plateauOf(x, y, [&](int64_t px, int64_t py) { return lum_.at(px, py) == v; });
            candidate.flatTop = plateau.samples;
            cx = plateau.x;
            cy = plateau.y;
        }
        double sx = 0, sy = 0, sw = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                // A sample that is not finite weighs nothing: an infinite one
                // would otherwise turn the centroid into NaN.
                const float w = lum_.at(cx + dx, cy + dy) - background;
                if (!std::isfinite(w) || !(w > 0)) continue;
                sx += dx * static_cast<double>(w);
                sy += dy * static_cast<double>(w);
                sw += w;
            }
        }
        if (!(sw > 0)) return std::nullopt;

        candidate.flux = sw;
        Star& star = candidate.star;
        star = {.x = static_cast<double>(cx) + sx / sw, .y = static_cast<double>(cy) + sy / sw, .score = peak};
        // The Gaussian whose value one pixel from the centre is r times its peak.
        const float r = (m4 - background) / peak;
        const double width = 2 * std::sqrt(-std::log(2.0) / std::log(static_cast<double>(r)));
        if (width >= smallestWidth && width <= largestWidth) star.estimatedWidth = width;
        return candidate;
    }

    // The lowest of the mean luminances of the four sides of the square two
    // pixels around (x, y); samples that are not numbers are left out, and a
    // side without any never rejects.
    float weakestSide(int64_t x, int64_t y) const {
        float weakest = std::numeric_limits<float>::infinity();
        for (const auto& [ux, uy] : std::array<std::array<int64_t, 2>, 4>{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}}) {
            float sum = 0;
            int count = 0;
            for (int64_t t = -extentReach; t <= extentReach; ++t) {
                // Along the side: across the direction (ux, uy).
                const float v = lum_.at(x + ux * extentReach + uy * t, y + uy * extentReach + ux * t);
                if (std::isnan(v)) continue;
                sum += v;
                ++count;
            }
            if (count > 0) weakest = std::min(weakest, sum / static_cast<float>(count));
        }
        return weakest;
    }

    // Whether the light at (x, y) can be samples of the mosaic inside a
    // window of up to 2 × 2 pixels: whether every window that could hold the
    // centre of a star at (x, y) shows, along one of its sides, the mosaic's
    // samples at the sky of their colours, or lit by something beyond.
    bool isMosaicDefect(int64_t x, int64_t y) const {
        // The sky of colour c five pixels out along (dx, dy): a demosaiced
        // image has it there in every plane; a mosaic at the nearest sample
        // of that colour in the 2 × 2 block there, which reaches back
        // towards (x, y) and so stays inside the image.
        const auto skyAt = [&](int c, int64_t dx, int64_t dy) {
            const int64_t px = x + dx * backgroundReach, py = y + dy * backgroundReach;
            if (!mosaic_) return lum_.plane(c, px, py);
            const int64_t ax = dx > 0 ? -1 : 1, ay = dy > 0 ? -1 : 1;
            for (int64_t k = 0; k < 4; ++k) {
                const int64_t qx = px + ax * (k & 1), qy = py + ay * (k / 2);
                if (colourAt(qx, qy, layoutShift_) == c) return mosaic_[qy * lum_.width + qx];
            }
            return std::numeric_limits<float>::quiet_NaN();  // never: every block holds every colour
        };
        std::array<float, 3> sky{};
        for (int c = 0; c < 3; ++c) {
            std::array<float, 4> around{skyAt(c, -1, 0), skyAt(c, 1, 0), skyAt(c, 0, -1), skyAt(c, 0, 1)};
            std::ranges::sort(around, numbersFirst);
            sky[static_cast<size_t>(c)] = (around[1] + around[2]) / 2;
        }
        // A sample of the mosaic above the sky of its colour; one that is not
        // a number shows no light.
        const auto above = [&](int64_t px, int64_t py) {
            const int c = colourAt(px, py, layoutShift_);
            const float v = mosaicSample(c, px, py) - sky[static_cast<size_t>(c)];
            return std::isnan(v) ? 0.0f : v;
        };
        // The mean of n samples from (sx, sy) on along (dx, dy).
        const auto light = [&](int64_t sx, int64_t sy, int64_t dx, int64_t dy, int64_t n) {
            float sum = 0;
            for (int64_t k = 0; k < n; ++k) sum += above(sx + k * dx, sy + k * dy);
            return sum / static_cast<float>(n);
        };
        const auto explained = [&](int64_t x0, int64_t y0, int64_t w, int64_t h) {
            float core = 0;
            for (int64_t v = y0; v < y0 + h; ++v)
                for (int64_t u = x0; u < x0 + w; ++u) core = std::max(core, above(u, v));
            // The side from (sx, sy) along (dx, dy), facing outward along
            // (ox, oy): unlit, or lit by something beyond it, whose light
            // grows outward where the window's own falls.
            const auto unlit = [&](int64_t sx, int64_t sy, int64_t dx, int64_t dy, int64_t n, int64_t ox, int64_t oy) {
                const float margin = sideDeviations * sampleNoise_ / std::sqrt(static_cast<float>(n));
                const float side = light(sx, sy, dx, dy, n);
                return !(side > sideShare * core + margin) || light(sx + ox, sy + oy, dx, dy, n) > side + margin;
            };
            return unlit(x0 - 1, y0, 0, 1, h, -1, 0) || unlit(x0 + w, y0, 0, 1, h, 1, 0) ||
                   unlit(x0, y0 - 1, 1, 0, w, 0, -1) || unlit(x0, y0 + h, 1, 0, w, 0, 1);
        };
        // Single pixels around the peak, since the luminance of a sharp star
        // may peak beside the brightest sample of the mosaic, and the larger
        // windows that hold the peak.
        for (int64_t w = 1; w <= 2; ++w) {
            for (int64_t h = 1; h <= 2; ++h) {
                for (int64_t x0 = x - 1; x0 + w <= x + 2; ++x0) {
                    for (int64_t y0 = y - 1; y0 + h <= y + 2; ++y0) {
                        const bool holdsPeak = x0 <= x && x < x0 + w && y0 <= y && y < y0 + h;
                        if (w * h > 1 && !holdsPeak) continue;
                        if (!explained(x0, y0, w, h)) return false;
                    }
                }
            }
        }
        return true;
    }

    // Whether the light around (x, y) runs along a line: bright in two
    // opposite directions five pixels out, and dim across them.
    bool isLine(int64_t x, int64_t y, float background, float peak) const {
        std::array<float, 2 * lineAxes> around{};
        for (int k = 0; k < 2 * lineAxes; ++k) {
            const double angle = std::numbers::pi * k / lineAxes;
            around[static_cast<size_t>(k)] = sampled(static_cast<double>(x) + lineReach * std::cos(angle),
                                                     static_cast<double>(y) + lineReach * std::sin(angle)) -
                                             background;
        }
        for (int k = 0; k < lineAxes; ++k) {
            const auto at = [&](int j) { return around[static_cast<size_t>(j % (2 * lineAxes))]; };
            const float along = std::min(at(k), at(k + lineAxes));
            const float across = std::max(at(k + lineAxes / 2), at(k + 3 * lineAxes / 2));
            if (along > lineShare * peak && across < 0.5f * along) return true;
        }
        return false;
    }

    // The luminance between pixel centres, by bilinear interpolation.
    float sampled(double px, double py) const {
        const double fx = std::floor(px), fy = std::floor(py);
        const auto x0 = static_cast<int64_t>(fx), y0 = static_cast<int64_t>(fy);
        // The far neighbour weighs nothing on the last column or row.
        const int64_t x1 = std::min(x0 + 1, lum_.width - 1), y1 = std::min(y0 + 1, lum_.height - 1);
        const auto tx = static_cast<float>(px - fx), ty = static_cast<float>(py - fy);
        const float top = lum_.at(x0, y0) * (1 - tx) + lum_.at(x1, y0) * tx;
        const float bottom = lum_.at(x0, y1) * (1 - tx) + lum_.at(x1, y1) * tx;
        return top * (1 - ty) + bottom * ty;
    }

    struct Plateau {
        int64_t samples = 1;
        int64_t x = 0, y = 0;  // the pixel nearest its centre, inside the scanned area
    };

    // The flat or clipped top that holds (x, y): its connected samples that
    // belong to it, up to the largest plateau followed.
    template <typename Member>
    Plateau plateauOf(int64_t x, int64_t y, const Member& member) const {
        std::vector<std::array<int64_t, 2>> members{{x, y}};
        std::unordered_set<int64_t> seen{y * lum_.width + x};
        double sumX = 0, sumY = 0;
        for (size_t k = 0; k < members.size(); ++k) {
            const auto [mx, my] = members[k];
            sumX += static_cast<double>(mx);
            sumY += static_cast<double>(my);
            for (const auto& [dx, dy] : std::array<std::array<int64_t, 2>, 4>{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}}) {
                const int64_t nx = mx + dx, ny = my + dy;
                if (nx < border || ny < border || nx >= lum_.width - border || ny >= lum_.height - border) continue;
                if (static_cast<int64_t>(members.size()) == largestPlateau || !member(nx, ny)) continue;
                const int64_t index = ny * lum_.width + nx;
                if (!seen.insert(index).second) continue;
                members.push_back({nx, ny});
            }
        }
        const auto n = static_cast<double>(members.size());
        return {.samples = static_cast<int64_t>(members.size()),
                .x = static_cast<int64_t>(std::round(sumX / n)),
                .y = static_cast<int64_t>(std::round(sumY / n))};
    }

    static std::vector<Star> thinned(const std::vector<Candidate>& ranked) {
        std::vector<Star> kept;
        for (const auto& [candidate, peakValue, clipped, flatTop, flux] : ranked) {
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
    bool colour_;
    SkyStatistics sky_;
    // The mosaic under the image: its samples when a plane is read through
    // it, its layout and the noise of one sample.
    const float* mosaic_ = nullptr;
    int64_t layoutShift_ = 0;
    float sampleNoise_ = 0;
    float threshold_ = 0;
};

}  // namespace

StarField findStarField(const FITS& image, const StarDetectionOptions& options) {
    return StarDetector(image, options).run();
}

std::vector<Star> findStars(const FITS& image) { return findStarField(image).stars; }

}  // namespace tarvo

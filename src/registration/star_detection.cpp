// Stars are found in stages, each with its own criterion: the sky, as a
// level across the frame and a local level that follows its gradients; the
// candidates, tops of the luminance that stand above the local sky even
// once lightly smoothed; the defects among them, single pixels, cells of a
// mosaic, clipped plateaus and lines, told by their own shape; then the
// centre and flux of each star, which rank them.

#include "registration/star_detection.h"

#include "image/bayer.h"
#include "image/plateau.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"
#include "registration/rank_selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ranges>
#include <tuple>
#include <unordered_set>

namespace tarvo {

namespace {

constexpr int64_t border = 5;           // never scanned
constexpr int64_t backgroundReach = 5;  // the four background samples lie this far out
constexpr int64_t cancellationRows = 128;
// Rows scanned by a worker at a time: a band of 128 rows is cut in eight,
// so that a small frame keeps every core busy.
constexpr int64_t scanRows = 16;
static_assert(cancellationRows % scanRows == 0);
// The luminance of a colour image is mixed once up to this many pixels (a
// plane of 64 MB), and read from its planes beyond.
constexpr double largestMixedPlane = 16e6;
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
// itself; a clipped star's light reaches two pixels out from the top's centre
// on every side, however the star is smeared.
constexpr int64_t extentReach = 2;
constexpr float minimumExtent = 0.01f;
// A sensor's hot pixel, or 2 × 2 cell of them, is samples that stand alone,
// clipped or not: the sky lies beside them, on one side at least of any
// window of up to 2 × 2 pixels that holds the peak (or the centre of a flat
// top), even where a star nearby lights another side. A star lights every
// side of the window it is centred in with its own light, from a FWHM of
// about 1.3 pixels on. A one-channel sensor is a mosaic of one colour, whose
// lone samples the spread test already tells: there a side is sky only when
// it lies below a star's least light by more than the noise, so that a faint
// sharp star, whose sides the noise hides, stays a star, and a cell bright
// enough to rank among the stars does not. Under a mosaic, where no spread
// test reads the lone samples, a side is sky unless it stands above that
// light by more than the noise. Demosaicing fills the other two colours
// around each sample, so that a defect lights its neighbours like a star,
// but the mosaic is still there, under one of the four colour layouts; under
// a wrong layout the samples read are interpolated from the lit ones and lit
// too. A plane filled from a mosaic is read through that mosaic, whose
// layout is known.
constexpr float sideShare = 0.01f;
// Sky reads up to this many deviations of a side's mean above the background.
constexpr float sideDeviations = 3;
// A trail runs on through a star's surroundings in two opposite directions,
// bright all the way from the top, and leaves most of the circle around it
// dark; a star, even a trailed one, ends inside the circle, and the light of
// a nebula or a large halo fills it. A wide bright trail lights much of the
// circle lineReach out, and most of the one twice as far stays dark.
constexpr double lineReach = 12;
constexpr int lineDirections = 48;
constexpr int64_t lineTestGrain = 1024;  // samples of the statistics' grid handed to a worker at a time
constexpr float largestLitShare = 0.4f;
// The local sky: the median of every fourth sample of square tiles, the
// median of each tile's neighbourhood against tiles lit by bright objects,
// and a bilinear blend between tile centres.
constexpr int64_t skyTile = 64;
constexpr int64_t skyTileStride = 4;
// Below the least sky of a stretch by this share, against the rounding of
// the blend.
constexpr float floorMargin = 1e-5f;
// The 3 × 3 binomial smoothing of the candidate test, and the height above
// the sky a smoothed top must keep, in interquartile ranges of the sky.
constexpr float smoothedPeakFactor = 2;
// The centre: the light weighed by a Gaussian window as wide as the star,
// followed until it moves no more.
constexpr int centroidIterations = 12;
constexpr double centroidStep = 2;
constexpr double centroidSettled = 1e-4;
constexpr double smallestWindowSigma = 0.8;
constexpr double largestWindowSigma = 2.5;
constexpr double largestCentroidMove = 1;
constexpr int64_t maximumCentroidReach = 8;  // pixels: 3 of the widest window's deviations
// Stars are ranked by their light within this radius of their centre.
constexpr double fluxRadius = 4;
// Clipped peaks are compared by the area of their flat top; the plateau is
// followed this far.
constexpr int64_t largestPlateau = 4096;
constexpr size_t smallPlateau = 32;
constexpr float interquartileToSigma = 1.349f;
constexpr double smallestWidth = 1;
constexpr double largestWidth = 12;

// The luminance plane, built only where it is cheap: the plane of a one-channel image,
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
        samples_ = std::span<const float>(first_, static_cast<size_t>(needed));
        if (!colour_) mixed_ = first_;
        if (colour_) {
            green_ = first_ + plane;
            blue_ = first_ + 2 * plane;
        }
        if (image.quality && static_cast<int64_t>(image.quality->size()) >= needed) {
            flags_ = std::span<const uint8_t>(image.quality->data(), static_cast<size_t>(needed));
        }
    }

    int64_t width;
    int64_t height;

    float at(int64_t x, int64_t y) const { return at(y * width + x); }
    float at(int64_t i) const { return mixed_ ? mixed_[i] : mix(first_[i], green_[i], blue_[i]); }

    // Mixes the luminance of a colour image once, on the worker pool, where
    // it is small enough to keep beside the image: every later read is then
    // one sample, as in a one-channel image.
    void mixOnce() {
        if (mixed_ || static_cast<double>(width) * static_cast<double>(height) > largestMixedPlane) return;
        kept_ = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(width * height));
        float* out = kept_.get();
        parallelFor(height,
                    [&](Range rows) {
                        for (const auto y : rows)
                            for (int64_t i = y * width; i < (y + 1) * width; ++i)
                                out[i] = mix(first_[i], green_[i], blue_[i]);
                    },
                    {.grain = scanRows});
        mixed_ = out;
    }

    // Row y; a colour row not mixed yet is mixed into buffer, which holds
    // width samples.
    const float* row(int64_t y, std::vector<float>& buffer) const {
        if (mixed_) return mixed_ + y * width;
        const float* red = first_ + y * width;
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

    int64_t planes() const { return colour_ ? 3 : 1; }

    // Raises each plane's peak, one value for each plane, to the largest
    // finite sample of row y.
    void raisePeaks(int64_t y, std::span<float> peaks) const {
        for (int64_t c = 0; c < planes(); ++c) {
            float& peak = peaks[static_cast<size_t>(c)];
            for (const float v :
                 samples_.subspan(static_cast<size_t>((c * height + y) * width), static_cast<size_t>(width)))
                if (std::isfinite(v) && v > peak) peak = v;
        }
    }

    // The image's rule for clipped tops, on the planes the luminance mixes,
    // given each plane's largest sample. Each worker holds its own copy, for
    // the samples it is reading.
    ClippedTop clippedTops(std::vector<float> peaks) {
        peaks_ = std::move(peaks);
        return {samples_, PlanarGrid{width, height}, flags_, peaks_};
    }

    // Whether (x, y) is a clipped top in any plane.
    bool clipped(ClippedTop& tops, int64_t x, int64_t y) const {
        const int64_t i = y * width + x;
        for (int64_t c = 0; c < planes(); ++c)
            if (tops.at(c * width * height + i)) return true;
        return false;
    }

private:
    static float mix(float r, float g, float b) { return ((g + (r + g)) + b) * 0.25f; }

    bool colour_ = false;
    const float* mixed_ = nullptr;  // the luminance plane, where there is one
    std::unique_ptr<float[]> kept_;
    const float* first_ = nullptr;
    const float* green_ = nullptr;
    const float* blue_ = nullptr;
    std::span<const float> samples_;
    std::span<const uint8_t> flags_;  // empty without flags
    std::vector<float> peaks_;
};

// A star that passed every test, with what ranks it.
struct Candidate {
    Star star;
    double flux = 0;       // above the local sky, within fluxRadius of the centre
    bool blended = false;  // a higher top nearby shares its light
};

// Columns of the grid of blend cells: more than any frame has.
constexpr int64_t cellColumns = int64_t{1} << 24;

// The sky's level across the frame, from the medians of tiles: a gradient
// or a glow moves it where the frame's one level could not follow.
class SkyMesh {
public:
    SkyMesh() = default;
    SkyMesh(const Luminance& lum, float fallback)
        : columns_(std::max<int64_t>((lum.width + skyTile - 1) / skyTile, 1)),
          rows_(std::max<int64_t>((lum.height + skyTile - 1) / skyTile, 1)) {
        std::vector<float> medians(static_cast<size_t>(columns_ * rows_), fallback);
        parallelFor(rows_, [&](Range range) {
            std::vector<float> samples;
            for (const auto row : range) {
                for (int64_t column = 0; column < columns_; ++column) {
                    samples.clear();
                    const int64_t x0 = column * skyTile, y0 = row * skyTile;
                    const int64_t x1 = std::min(x0 + skyTile, lum.width), y1 = std::min(y0 + skyTile, lum.height);
                    // A tile the edge cuts to a row or two is sampled from its first.
                    for (int64_t y = y0 + std::min(skyTileStride / 2, (y1 - y0 - 1) / 2); y < y1; y += skyTileStride)
                        for (int64_t x = x0 + std::min(skyTileStride / 2, (x1 - x0 - 1) / 2); x < x1;
                             x += skyTileStride) {
                            const float v = lum.at(x, y);
                            if (std::isfinite(v)) samples.push_back(v);
                        }
                    if (!samples.empty())
                        medians[static_cast<size_t>(row * columns_ + column)] = selectQuantile(samples, 0.5);
                }
            }
        });
        // A tile that a bright star or the core of a nebula fills reads above
        // the sky around it: each tile takes the median of its neighbourhood,
        // once the neighbourhood's gradient is taken out, so that a tile at
        // the edge of a glow, whose neighbours all lie on one side, keeps its
        // own level.
        columnCentres_ = centres(lum.width);
        rowCentres_ = centres(lum.height);
        const auto median = [&](int64_t r, int64_t c) { return medians[static_cast<size_t>(r * columns_ + c)]; };
        levels_.resize(medians.size());
        for (int64_t row = 0; row < rows_; ++row) {
            for (int64_t column = 0; column < columns_; ++column) {
                const int64_t r0 = std::max<int64_t>(row - 1, 0), r1 = std::min(row + 1, rows_ - 1);
                const int64_t c0 = std::max<int64_t>(column - 1, 0), c1 = std::min(column + 1, columns_ - 1);
                std::array<float, 6> steps{};
                size_t n = 0;
                for (int64_t r = r0; r <= r1; ++r)
                    for (int64_t c = c0; c < c1; ++c)
                        steps[n++] = (median(r, c + 1) - median(r, c)) /
                                     static_cast<float>(columnCentres_[c + 1] - columnCentres_[c]);
                const float gx = n > 0 ? selectQuantile(std::span(steps.data(), n), 0.5) : 0;
                n = 0;
                for (int64_t c = c0; c <= c1; ++c)
                    for (int64_t r = r0; r < r1; ++r)
                        steps[n++] =
                            (median(r + 1, c) - median(r, c)) / static_cast<float>(rowCentres_[r + 1] - rowCentres_[r]);
                const float gy = n > 0 ? selectQuantile(std::span(steps.data(), n), 0.5) : 0;
                std::array<float, 9> around{};
                n = 0;
                for (int64_t r = r0; r <= r1; ++r)
                    for (int64_t c = c0; c <= c1; ++c)
                        around[n++] = median(r, c) -
                                      gx * static_cast<float>(columnCentres_[c] - columnCentres_[column]) -
                                      gy * static_cast<float>(rowCentres_[r] - rowCentres_[row]);
                levels_[static_cast<size_t>(row * columns_ + column)] =
                    selectQuantile(std::span(around.data(), n), 0.5);
            }
        }
        for (int64_t x = 0; x < lum.width; ++x) columnSpans_.push_back(between(static_cast<double>(x), columnCentres_));
    }

    // The sky at (x, y): the bilinear blend of the four nearest tile centres,
    // carried on past the outermost centres as the glow runs on to the edge.
    float at(double x, double y) const {
        const auto [c0, c1, tx] = between(x, columnCentres_);
        const auto [r0, r1, ty] = between(y, rowCentres_);
        const auto level = [&](int64_t r, int64_t c) { return levels_[static_cast<size_t>(r * columns_ + c)]; };
        const float top = level(r0, c0) * (1 - tx) + level(r0, c1) * tx;
        const float bottom = level(r1, c0) * (1 - tx) + level(r1, c1) * tx;
        return top * (1 - ty) + bottom * ty;
    }

    // The slope of the sky at a pixel, per pixel across and down: that of
    // the blend between the tile centres around it, exactly 0 on a flat sky.
    std::array<double, 2> slope(int64_t x, int64_t y) const {
        const auto [c0, c1, tx] = columnSpans_[static_cast<size_t>(x)];
        const auto [r0, r1, ty] = between(static_cast<double>(y), rowCentres_);
        const auto L = [&](int64_t r, int64_t c) {
            return static_cast<double>(levels_[static_cast<size_t>(r * columns_ + c)]);
        };
        const double width = columnCentres_[static_cast<size_t>(c1)] - columnCentres_[static_cast<size_t>(c0)];
        const double height = rowCentres_[static_cast<size_t>(r1)] - rowCentres_[static_cast<size_t>(r0)];
        const double across =
            width > 0 ? ((L(r0, c1) - L(r0, c0)) * (1 - ty) + (L(r1, c1) - L(r1, c0)) * ty) / width : 0;
        const double down =
            height > 0 ? ((L(r1, c0) - L(r0, c0)) * (1 - tx) + (L(r1, c1) - L(r0, c1)) * tx) / height : 0;
        return {across, down};
    }

    // Row y of the mesh, blended once for the samples of the row.
    struct Row {
        const float* upper;
        const float* lower;
        float share;  // of the lower row of tiles
    };
    Row rowAt(int64_t y) const {
        const auto [r0, r1, ty] = between(static_cast<double>(y), rowCentres_);
        return {levels_.data() + r0 * columns_, levels_.data() + r1 * columns_, ty};
    }

    // The sky at column x of a row, as at() gives it.
    float at(const Row& row, int64_t x) const {
        const auto [c0, c1, tx] = columnSpans_[static_cast<size_t>(x)];
        const float top = row.upper[c0] * (1 - tx) + row.upper[c1] * tx;
        const float bottom = row.lower[c0] * (1 - tx) + row.lower[c1] * tx;
        return top * (1 - row.share) + bottom * row.share;
    }

    // The least sky of each tile's width of the row, a little below it: the
    // blend is linear between tile centres and beyond the outermost ones, so
    // the least lies at the ends of the stretch or beside the tile's centre.
    void floors(const Row& row, int64_t width, std::vector<float>& out) const {
        out.clear();
        for (int64_t x0 = 0, k = 0; x0 < width; x0 += skyTile, ++k) {
            const int64_t x1 = std::min(x0 + skyTile, width) - 1;
            const auto centre = static_cast<int64_t>(std::floor(columnCentres_[static_cast<size_t>(k)]));
            float least = std::min(at(row, x0), at(row, x1));
            for (const int64_t x : {centre, centre + 1})
                if (x >= x0 && x <= x1) least = std::min(least, at(row, x));
            out.push_back(least - floorMargin * (std::abs(least) + 1));
        }
    }

private:
    struct Span {
        int64_t first, second;
        float share;
    };
    // The centre of each tile along a side of `length` samples; the last
    // tile may be cut short by the edge.
    static std::vector<double> centres(int64_t length) {
        std::vector<double> out;
        for (int64_t start = 0; start < length; start += skyTile)
            out.push_back(static_cast<double>(start + std::min(start + skyTile, length)) / 2 - 0.5);
        if (out.empty()) out.push_back(0);
        return out;
    }

    // The two tile centres whose blend gives position p, and the share of
    // the second: below 0 or above 1 beyond the outermost centres.
    static Span between(double p, const std::vector<double>& centres) {
        const auto count = static_cast<int64_t>(centres.size());
        if (count == 1) return {0, 0, 0};
        // Centres lie a tile apart, but for the last one.
        const auto first = std::clamp<int64_t>(
            static_cast<int64_t>(std::floor((p - centres[0]) / static_cast<double>(skyTile))), 0, count - 2);
        const auto lo = centres[static_cast<size_t>(first)], hi = centres[static_cast<size_t>(first + 1)];
        return {first, first + 1, static_cast<float>((p - lo) / (hi - lo))};
    }

    int64_t columns_ = 1;
    int64_t rows_ = 1;
    std::vector<float> levels_{0};
    std::vector<double> columnCentres_{0}, rowCentres_{0};
    std::vector<Span> columnSpans_;  // of each column of the frame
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
        markBlends(candidates);
        rank(candidates);
        field.stars = thinned(candidates);
        field.sky = sky_.median;
        field.noise = sky_.interquartile() / interquartileToSigma;
        return field;
    }

private:
    void measureSky() {
        lum_.mixOnce();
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
        sky_ = statisticsOf(samples);
        mesh_ = SkyMesh(lum_, sky_.median);
        // The threshold is the noise above the local sky: the same samples,
        // less the sky where they lie.
        // Every other point of the grid in each direction holds enough of them.
        std::vector<float> residuals;
        std::vector<SkyPoint> places;
        residuals.reserve(samples.size() / 4 + 1);
        places.reserve(samples.size() / 4 + 1);
        for (int64_t y = offset; y < lum_.height; y += 2 * step) {
            const auto skyRow = mesh_.rowAt(y);
            for (int64_t x = offset; x < lum_.width; x += 2 * step) {
                const float v = lum_.at(x, y);
                if (!std::isfinite(v)) continue;
                const float sky = mesh_.at(skyRow, x);
                residuals.push_back(v - sky);
                places.push_back({x, y, sky});
            }
        }
        residual_ = statisticsOf(residuals);

        if (colour_ || mosaic_)
            findMosaic(step, offset);
        else
            sampleNoise_ = residual_.interquartile() / interquartileToSigma;

        const float k = quality_ ? qualityThresholdFactor : normalThresholdFactor;
        aboveSky_ = k * residual_.interquartile();
        aboveSky_ = std::max(aboveSky_, tailThresholdFactor * (brightTail(residuals, places) - residual_.median));
    }

    // A point of the statistics' grid and the local sky there.
    struct SkyPoint {
        int64_t x, y;
        float sky;
    };

    // The bright tail of the residuals, where a flat or clipped sky leaves
    // the noise no measure: the light of stars and nebulae, not of a line.
    // A trail crossing the frame holds more samples than its stars, and
    // would lift the threshold over the faint ones: samples that belong to
    // a line by the noise's threshold are left out.
    float brightTail(const std::vector<float>& residuals, const std::vector<SkyPoint>& places) const {
        // Each lit sample is tested on its own, on the worker pool.
        std::vector<char> line(residuals.size(), 0);
        parallelFor(static_cast<int64_t>(residuals.size()),
                    [&](Range range) {
                        for (const auto i : range) {
                            const auto [x, y, sky] = places[static_cast<size_t>(i)];
                            line[static_cast<size_t>(i)] =
                                residuals[static_cast<size_t>(i)] > aboveSky_ && onLine(x, y, sky);
                        }
                    },
                    {.grain = lineTestGrain});
        std::vector<float> kept;
        kept.reserve(residuals.size());
        for (size_t i = 0; i < residuals.size(); ++i)
            if (!line[i]) kept.push_back(residuals[i]);
        if (kept.empty()) return residual_.q999;
        return rankQuantile(kept, 0.999);
    }

    static SkyStatistics statisticsOf(std::span<const float> samples) {
        SkyStatistics sky;
        if (samples.empty()) return sky;
        const auto n = static_cast<int64_t>(samples.size());
        const std::array<int64_t, 4> indices{quantileIndex(n, 0.25), quantileIndex(n, 0.5), quantileIndex(n, 0.75),
                                             quantileIndex(n, 0.999)};
        std::array<float, 4> values{};
        selectRanks(samples, indices, values);
        std::tie(sky.q25, sky.median, sky.q75, sky.q999) = std::tuple(values[0], values[1], values[2], values[3]);
        return sky;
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
            const auto n = static_cast<int64_t>(list.size());
            const std::array<int64_t, 2> indices{quantileIndex(n, 0.25), quantileIndex(n, 0.75)};
            std::array<float, 2> quartiles{};
            selectRanks(list, indices, quartiles);
            const auto [q25, q75] = quartiles;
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
    // The colours of the sensor's samples: one on a one-channel sensor, three
    // under a mosaic.
    int colours() const { return colour_ || mosaic_ ? 3 : 1; }
    int colourOf(int64_t x, int64_t y) const { return colours() == 1 ? 0 : colourAt(x, y, layoutShift_); }
    // The colour of (x, y) in the layout red, green, green, blue moved by a
    // column when shift is odd and by a row from shift 2 on.
    static int colourAt(int64_t x, int64_t y, int64_t shift) {
        constexpr std::array<int, 4> layout{0, 1, 1, 2};
        return layout[static_cast<size_t>(cellOf(x + shift % 2, y + shift / 2))];
    }

    // Brightest first, by the light within the star: a clipped top, a
    // smeared or a defocused star keep it where their peaks do not. Equal
    // fluxes keep scan order.
    static void rank(std::vector<Candidate>& candidates) {
        std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.flux > b.flux; });
    }

    // A sample above the local sky by the threshold, to be judged.
    struct Raised {
        int64_t x, y;
        float value, sky;
    };

    // The candidates in scan order. The rows are read once, in stretches of
    // scanRows on the worker pool, for the samples above the local sky and
    // for each plane's largest sample, which the rule for clipped tops needs
    // before a top is judged; then the samples are judged stretch by
    // stretch. A quality scan reads the cancellation flag before each
    // stretch below the first band of 128 rows and keeps the bands before
    // the first one it skipped any of, as a scan from the top that stopped
    // there would.
    std::vector<Candidate> scan() {
        const int64_t firstRow = border, endRow = lum_.height - border;
        const bool interior = endRow > firstRow && lum_.width > 2 * border;
        const int64_t stretches = (lum_.height + scanRows - 1) / scanRows;
        const auto planes = static_cast<size_t>(lum_.planes());
        std::vector<std::vector<Raised>> raised(static_cast<size_t>(stretches));
        std::vector<float> stretchPeaks(static_cast<size_t>(stretches) * planes,
                                        -std::numeric_limits<float>::infinity());
        parallelFor(stretches, [&](Range range) {
            std::vector<float> buffer, floors;
            for (const auto stretch : range) {
                const auto peaks = std::span(stretchPeaks).subspan(static_cast<size_t>(stretch) * planes, planes);
                const int64_t start = stretch * scanRows, stop = std::min(lum_.height, start + scanRows);
                for (int64_t y = start; y < stop; ++y) {
                    lum_.raisePeaks(y, peaks);
                    if (interior && y >= firstRow && y < endRow)
                        raiseRow(y, buffer, floors, raised[static_cast<size_t>(stretch)]);
                }
            }
        });
        std::vector<float> peaks(planes, -std::numeric_limits<float>::infinity());
        for (size_t k = 0; k < stretchPeaks.size(); ++k)
            peaks[k % planes] = std::max(peaks[k % planes], stretchPeaks[k]);
        tops_.emplace(lum_.clippedTops(std::move(peaks)));
        if (!interior) return {};

        const int64_t scanned = (endRow + scanRows - 1) / scanRows;
        std::vector<std::vector<Candidate>> found(static_cast<size_t>(scanned));
        std::vector<char> judged(static_cast<size_t>(scanned), 0);
        parallelFor(scanned, [&](Range range) {
            ClippedTop tops = *tops_;  // its own, sharing the planes' noise
            for (const auto stretch : range) {
                if (quality_ && stretch * scanRows >= cancellationRows && cancellationRequested()) continue;
                for (const auto& [x, y, value, sky] : raised[static_cast<size_t>(stretch)])
                    if (auto star = examine(x, y, value, sky, tops))
                        found[static_cast<size_t>(stretch)].push_back(*star);
                judged[static_cast<size_t>(stretch)] = 1;
            }
        });
        // Whole bands only, up to the first stretch left unjudged.
        int64_t kept = 0;
        while (kept < scanned && judged[static_cast<size_t>(kept)]) ++kept;
        if (kept < scanned) kept -= kept % (cancellationRows / scanRows);
        std::vector<Candidate> candidates;
        for (int64_t stretch = 0; stretch < kept; ++stretch) {
            const auto& stars = found[static_cast<size_t>(stretch)];
            candidates.insert(candidates.end(), stars.begin(), stars.end());
        }
        return candidates;
    }

    // A row's samples above the local sky by the threshold: a tile's width
    // at a time against the least sky there, and those above it against
    // their own.
    void raiseRow(int64_t y, std::vector<float>& buffer, std::vector<float>& floors, std::vector<Raised>& out) const {
        const float* row = lum_.row(y, buffer);
        const auto skyRow = mesh_.rowAt(y);
        mesh_.floors(skyRow, lum_.width, floors);
        const float aboveSky = aboveSky_;
        for (int64_t x0 = 0; x0 < lum_.width; x0 += skyTile) {
            const float floor = floors[static_cast<size_t>(x0 / skyTile)] + aboveSky;
            const int64_t first = std::max(x0, border), last = std::min(x0 + skyTile, lum_.width - border);
            for (int64_t x = first; x < last; ++x) {
                if (!(row[x] > floor)) continue;
                const float sky = mesh_.at(skyRow, x);
                if (row[x] - sky > aboveSky) out.push_back({x, y, row[x], sky});
            }
        }
    }

    // The criteria of a pixel above the threshold, in turn, and the star it
    // is the top of.
    std::optional<Candidate> examine(int64_t x, int64_t y, float v, float sky, ClippedTop& tops) const {
        const auto top = topAt(x, y, v, tops);
        if (!top) return std::nullopt;
        const auto L = [&](int64_t dx, int64_t dy) { return lum_.at(x + dx, y + dy); };
        const float peak = v - sky;
        if (!(peak > std::max(2 * residual_.interquartile(), peakAboveSkyFactor * (v - sky_.median))))
            return std::nullopt;
        if (!(smoothedHeight(x, y, sky) > smoothedPeakFactor * residual_.interquartile())) return std::nullopt;

        const float m4 = (L(-1, 0) + L(1, 0) + L(0, -1) + L(0, 1)) * 0.25f;
        // A plane read through its mosaic leaves lone samples to the window
        // test: its red and blue samples, filled by a median of the greens
        // around them, leave a sharp star's neighbours as dark as a hot
        // pixel's.
        if (!mosaic_ && !(m4 > sky + minimumSpread * peak)) return std::nullopt;
        if (top->flat && !(extent(*top) > sky + minimumExtent * peak)) return std::nullopt;
        // A flat top is judged from its centre: a clipped cell of hot pixels
        // is as alone as a bright one.
        if (isSensorDefect(top->flat ? top->x : x, top->flat ? top->y : y)) return std::nullopt;
        if (onLine(x, y, sky)) return std::nullopt;

        const auto centre = centroid(static_cast<double>(top->x), static_cast<double>(top->y), sky, m4, peak);
        if (!centre) return std::nullopt;
        const auto [cx, cy] = *centre;
        Candidate candidate{.flux = fluxAround(cx, cy, sky)};
        Star& star = candidate.star;
        star = {.x = cx, .y = cy, .score = peak};
        // The Gaussian whose value one pixel from the centre is r times its peak.
        const float r = (m4 - sky) / peak;
        const double width = 2 * std::sqrt(-std::log(2.0) / std::log(static_cast<double>(r)));
        if (width >= smallestWidth && width <= largestWidth) star.estimatedWidth = width;
        return candidate;
    }

    // ---- Plateaus -----------------------------------------------------------

    // The top a pixel is taken as: a strict maximum, or the first sample in
    // scan order of a flat or clipped top, with the pixel nearest that top's
    // centre. A neighbour that is not a number never rejects. A clipped top,
    // by the image's one rule (flagged by the reading, or flat beyond its
    // noise where the reading could not tell), is followed as clipped, since
    // a flat field divides it into samples that differ; a lone clipped
    // sample is no top. Every rule on plateaus lives here.
    struct Top {
        int64_t x = 0, y = 0;
        bool flat = false;
        float rim = 0;  // of a flat top: the mean light just outside it on its darkest side
    };

    std::optional<Top> topAt(int64_t x, int64_t y, float v, ClippedTop& tops) const {
        constexpr std::array<std::array<int, 2>, 8> neighbours{
            {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
        const auto clippedAt = [&](int64_t px, int64_t py) { return lum_.clipped(tops, px, py); };
        std::array<float, neighbours.size()> around{};
        size_t read = 0;
        bool rises = false;
        while (read < neighbours.size() && !rises) {
            around[read] = lum_.at(x + neighbours[read][0], y + neighbours[read][1]);
            rises = around[read++] > v;
        }
        // A sample below a neighbour is a top only when clipped. Whether its
        // own sample is clipped is the dearer question for a bright lone
        // sample, a hot pixel, whose neighbours cannot be: the neighbours go
        // first there, and for any other sample its own.
        if (rises && !clippedAt(x, y)) return std::nullopt;
        for (; read < neighbours.size(); ++read)
            around[read] = lum_.at(x + neighbours[read][0], y + neighbours[read][1]);
        const bool clipped =
            std::ranges::any_of(neighbours, [&](const auto& d) { return clippedAt(x + d[0], y + d[1]); }) &&
            (rises || clippedAt(x, y));
        bool flat = false;
        for (size_t k = 0; k < neighbours.size(); ++k) {
            const auto [dx, dy] = neighbours[k];
            const bool before = dy < 0 || (dy == 0 && dx < 0);
            if (clipped) {
                if (!clippedAt(x + dx, y + dy)) continue;
                if (before) return std::nullopt;
                flat = true;
                continue;
            }
            const float n = around[k];
            if (n > v) return std::nullopt;
            if (n == v) {
                if (before) return std::nullopt;
                flat = true;
            }
        }
        if (!flat) return Top{x, y, false};
        const auto plateau = clipped ? plateauOf(x, y, clippedAt)
                                     : plateauOf(x, y, [&](int64_t px, int64_t py) { return lum_.at(px, py) == v; });
        return Top{plateau.x, plateau.y, true, plateau.rim};
    }

    // ---- Shape ---------------------------------------------------------------

    // The top's height above the sky once the luminance is smoothed by the
    // 3 × 3 binomial kernel: a spike of noise loses most of its height, a
    // star little. Samples that are not numbers are left out.
    float smoothedHeight(int64_t x, int64_t y, float sky) const {
        float sum = 0, weights = 0;
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dx = -1; dx <= 1; ++dx) {
                const float v = lum_.at(x + dx, y + dy);
                if (std::isnan(v)) continue;
                const auto w = static_cast<float>((2 - std::abs(dx)) * (2 - std::abs(dy)));
                sum += w * v;
                weights += w;
            }
        return weights > 0 ? sum / weights - sky : 0;
    }

    // Whether the light at (x, y) belongs to a line, narrow or wide. Light
    // that runs out to the wider circle runs out to the narrower one on the
    // way: where none crosses the narrower circle, none crosses the wider.
    bool onLine(int64_t x, int64_t y, float sky) const {
        const auto near = lineAt(x, y, sky, lineReach);
        if (near != Crossing::crowded) return near == Crossing::line;
        return lineAt(x, y, sky, 2 * lineReach) == Crossing::line;
    }

    enum class Crossing {
        none,     // no light runs from the top out to two opposite points of the circle
        line,     // some does, and most of the circle is dark
        crowded,  // some does, but too much of the circle is lit for a line
    };

    // How the light at (x, y) crosses the circle `reach` out: a line is lit
    // in two opposite directions all the way from the top to the circle,
    // with most of that circle dark. Lit is above the detection threshold.
    Crossing lineAt(int64_t x, int64_t y, float sky, double reach) const {
        // Beyond the frame a line runs on as it leaves it: points there read
        // the nearest edge.
        const double right = static_cast<double>(lum_.width - 1), bottom = static_cast<double>(lum_.height - 1);
        // Inside, with a pixel to spare, no point needs its edge.
        const auto margin = static_cast<int64_t>(std::ceil(reach)) + 1;
        const bool inside = x >= margin && y >= margin && x + margin < lum_.width && y + margin < lum_.height;
        const auto lit = [&](double px, double py) {
            if (inside) return sampledInside(px, py) - sky > aboveSky_;
            return sampled(std::clamp(px, 0.0, right), std::clamp(py, 0.0, bottom)) - sky > aboveSky_;
        };
        static const auto directions = [] {
            std::array<std::array<double, 2>, lineDirections> unit{};
            for (int k = 0; k < lineDirections; ++k) {
                const double angle = 2 * std::numbers::pi * k / lineDirections;
                unit[static_cast<size_t>(k)] = {std::cos(angle), std::sin(angle)};
            }
            return unit;
        }();
        const auto fx = static_cast<double>(x), fy = static_cast<double>(y);
        const auto rimLit = [&](int k) {
            const auto [ux, uy] = directions[static_cast<size_t>(k)];
            return lit(fx + reach * ux, fy + reach * uy);
        };
        // A line lights the circle at two nearly opposite points, and the
        // light runs unbroken from the top out to both. The half circle and
        // the opposites of its lit points settle most tops, stars whose
        // circle stays dark or whose light ends before it; only then is the
        // whole circle counted.
        constexpr int half = lineDirections / 2;
        std::array<signed char, lineDirections> rim{};  // 1 lit, 0 dark, -1 not read yet
        rim.fill(-1);
        for (int k = 0; k < half; ++k) rim[static_cast<size_t>(k)] = rimLit(k) ? 1 : 0;
        std::array<signed char, lineDirections> rays{};  // likewise, for the light along each direction
        rays.fill(-1);
        const auto ray = [&](int k) {
            auto& known = rays[static_cast<size_t>(k)];
            if (known < 0) {
                const auto [ux, uy] = directions[static_cast<size_t>(k)];
                known = 1;
                for (double r = 1; r < reach && known; r += 1)
                    if (!lit(fx + r * ux, fy + r * uy)) known = 0;
            }
            return known == 1;
        };
        bool crossed = false;
        for (int k = 0; k < half && !crossed; ++k) {
            if (!rim[static_cast<size_t>(k)]) continue;
            for (int j = k + half - 1; j <= k + half + 1 && !crossed; ++j) {
                const int opposite = j % lineDirections;
                auto& point = rim[static_cast<size_t>(opposite)];
                if (point < 0) point = rimLit(opposite) ? 1 : 0;
                crossed = point && ray(k) && ray(opposite);
            }
        }
        if (!crossed) return Crossing::none;
        int litCount = 0;
        for (int k = 0; k < lineDirections; ++k) {
            auto& point = rim[static_cast<size_t>(k)];
            if (point < 0) point = rimLit(k) ? 1 : 0;
            litCount += point;
        }
        const bool line = litCount >= 2 && !(static_cast<float>(litCount) > largestLitShare * lineDirections);
        return line ? Crossing::line : Crossing::crowded;
    }

    // ---- Centre and flux ------------------------------------------------------

    // The centre of the light above the sky, weighed by a Gaussian window as
    // wide as the star, moved onto each new centre until it settles: the
    // centre of any symmetric profile, whatever the grid's phase. The light
    // is taken above the sky's plane beneath the star, so that a glow sloping
    // across it draws no centre uphill. Samples
    // that are not finite weigh nothing. A brighter neighbour, a hot pixel
    // beside the core, can draw the window away from the top it started on:
    // then the first step stands. None when there is no light.
    std::optional<std::array<double, 2>> centroid(double x0, double y0, float sky, float m4, float peak) const {
        const float r = (m4 - sky) / peak;
        double sigma = std::sqrt(-0.5 / std::log(static_cast<double>(r)));
        if (!(sigma >= smallestWindowSigma)) sigma = smallestWindowSigma;
        if (!(sigma <= largestWindowSigma)) sigma = largestWindowSigma;
        const auto reach = std::min(static_cast<int64_t>(std::ceil(3 * sigma)), maximumCentroidReach);
        const double spread = 2 * sigma * sigma;
        double cx = x0, cy = y0;
        std::array<double, 2> first{x0, y0};
        const auto [skyAcross, skyDown] =
            mesh_.slope(static_cast<int64_t>(std::round(x0)), static_cast<int64_t>(std::round(y0)));
        // The window is the product of its two axes' Gaussians, each
        // exp(-(k + d)² / spread) = exp(-k² / spread) · exp(-2d / spread)^k ·
        // exp(-d² / spread) for the offset d of the nearest pixel.
        std::array<double, 2 * maximumCentroidReach + 1> base{}, across{}, down{};
        for (int64_t k = -reach; k <= reach; ++k)
            base[static_cast<size_t>(k + reach)] = std::exp(-static_cast<double>(k * k) / spread);
        const auto axis = [&](double d, std::array<double, 2 * maximumCentroidReach + 1>& out) {
            const double step = std::exp(-2 * d / spread), scale = std::exp(-d * d / spread);
            double up = scale, downward = scale;
            out[static_cast<size_t>(reach)] = base[static_cast<size_t>(reach)] * scale;
            for (int64_t k = 1; k <= reach; ++k) {
                up *= step;
                downward /= step;
                out[static_cast<size_t>(reach + k)] = base[static_cast<size_t>(reach + k)] * up;
                out[static_cast<size_t>(reach - k)] = base[static_cast<size_t>(reach - k)] * downward;
            }
        };
        // The samples that weigh, read once for each pixel the window is
        // centred on: the window moves less than a pixel in all.
        struct Lit {
            double u, v, light;
            size_t across, down;  // indices of the window's axes
        };
        constexpr int64_t side = 2 * maximumCentroidReach + 1;
        std::array<Lit, side * side> window;
        std::array<float, side * side> samples;
        size_t lit = 0;
        int64_t windowX = -1, windowY = -1;
        for (int iteration = 0; iteration < centroidIterations; ++iteration) {
            const auto px = static_cast<int64_t>(std::round(cx)), py = static_cast<int64_t>(std::round(cy));
            if (px != windowX || py != windowY) {
                windowX = px;
                windowY = py;
                lit = 0;
                // The window's samples, each read once: the mirror of one
                // inside the frame is inside the window too.
                const int64_t u0 = std::max<int64_t>(px - reach, 0), u1 = std::min(px + reach, lum_.width - 1);
                const int64_t v0 = std::max<int64_t>(py - reach, 0), v1 = std::min(py + reach, lum_.height - 1);
                for (int64_t v = v0; v <= v1; ++v)
                    for (int64_t u = u0; u <= u1; ++u)
                        samples[static_cast<size_t>((v - py + reach) * side + u - px + reach)] = lum_.at(u, v);
                // A sample that is not a number weighs nothing, and its
                // mirror across the window's centre nothing either, so that
                // the hole leaves the centre where it was.
                const auto finiteMirror = [&](int64_t u, int64_t v) {
                    const int64_t mu = 2 * px - u, mv = 2 * py - v;
                    return mu < 0 || mv < 0 || mu >= lum_.width || mv >= lum_.height ||
                           std::isfinite(samples[static_cast<size_t>((mv - py + reach) * side + mu - px + reach)]);
                };
                for (int64_t v = v0; v <= v1; ++v)
                    for (int64_t u = u0; u <= u1; ++u) {
                        const auto under =
                            static_cast<float>(static_cast<double>(sky) + skyAcross * (static_cast<double>(u) - x0) +
                                               skyDown * (static_cast<double>(v) - y0));
                        const float light =
                            samples[static_cast<size_t>((v - py + reach) * side + u - px + reach)] - under;
                        if (!std::isfinite(light) || !(light > 0) || !finiteMirror(u, v)) continue;
                        window[lit++] = {.u = static_cast<double>(u),
                                         .v = static_cast<double>(v),
                                         .light = static_cast<double>(light),
                                         .across = static_cast<size_t>(u - px + reach),
                                         .down = static_cast<size_t>(v - py + reach)};
                    }
            }
            axis(static_cast<double>(px) - cx, across);
            axis(static_cast<double>(py) - cy, down);
            double sx = 0, sy = 0, sw = 0;
            for (size_t k = 0; k < lit; ++k) {
                const Lit& sample = window[k];
                const double dy = sample.v - cy;
                const double dx = sample.u - cx;
                const double w = sample.light * down[sample.down] * across[sample.across];
                sx += w * dx;
                sy += w * dy;
                sw += w;
            }
            if (!(sw > 0)) return std::nullopt;
            // Twice the mean offset: the step that lands on the centre of a
            // Gaussian as wide as the window at once. The centre it settles
            // on is the same as with single steps.
            const double mx = centroidStep * sx / sw, my = centroidStep * sy / sw;
            cx += mx;
            cy += my;
            if (iteration == 0) first = {cx, cy};
            if (!(std::hypot(cx - x0, cy - y0) <= largestCentroidMove)) return first;
            if (std::abs(mx) < centroidSettled && std::abs(my) < centroidSettled) break;
        }
        return std::array<double, 2>{cx, cy};
    }

    // The light above the sky of the pixels whose centres lie within
    // fluxRadius of (x, y); samples that are not finite add nothing.
    double fluxAround(double x, double y, float sky) const {
        const auto reach = static_cast<int64_t>(std::ceil(fluxRadius));
        const auto px = static_cast<int64_t>(std::round(x)), py = static_cast<int64_t>(std::round(y));
        double sum = 0;
        for (int64_t v = std::max<int64_t>(py - reach, 0); v <= std::min(py + reach, lum_.height - 1); ++v) {
            for (int64_t u = std::max<int64_t>(px - reach, 0); u <= std::min(px + reach, lum_.width - 1); ++u) {
                const double dx = static_cast<double>(u) - x, dy = static_cast<double>(v) - y;
                if (dx * dx + dy * dy > fluxRadius * fluxRadius) continue;
                const float light = lum_.at(u, v) - sky;
                if (std::isfinite(light)) sum += light;
            }
        }
        return sum;
    }

    // How far a flat top's light reaches: a clipped star's falls off beyond
    // its top on every side, however narrow or trailed the star; a block of
    // hot pixels ends at its own edge. Demosaicing spreads a defect's light
    // over its neighbours, so an image filled from a mosaic is judged two
    // pixels out from the top's centre instead.
    float extent(const Top& top) const {
        if (colour_ || mosaic_) return weakestSide(top.x, top.y);
        return top.rim;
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

    // Whether the light at (x, y) can be samples of the sensor inside a
    // window of up to 2 × 2 pixels: whether every window that could hold the
    // centre of a star at (x, y) shows, along one of its sides, the sensor's
    // samples at the sky of their colours, or lit by something beyond.
    bool isSensorDefect(int64_t x, int64_t y) const {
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
        for (int c = 0; c < colours(); ++c) {
            std::array<float, 4> around{skyAt(c, -1, 0), skyAt(c, 1, 0), skyAt(c, 0, -1), skyAt(c, 0, 1)};
            std::ranges::sort(around, numbersFirst);
            sky[static_cast<size_t>(c)] = (around[1] + around[2]) / 2;
        }
        // A sample of the mosaic above the sky of its colour; one that is not
        // a number shows no light.
        const auto above = [&](int64_t px, int64_t py) {
            const int c = colourOf(px, py);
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
            // On one colour, a window that the noise alone could light holds
            // no star's centre.
            if (colours() == 1 && !(core > sideDeviations * sampleNoise_)) return true;
            // The side from (sx, sy) along (dx, dy), facing outward along
            // (ox, oy): unlit, or lit by something beyond it, whose light
            // grows outward where the window's own falls.
            const auto unlit = [&](int64_t sx, int64_t sy, int64_t dx, int64_t dy, int64_t n, int64_t ox, int64_t oy) {
                const float margin = sideDeviations * sampleNoise_ / std::sqrt(static_cast<float>(n));
                const float side = light(sx, sy, dx, dy, n);
                const bool dark =
                    colours() == 1 ? side + margin < sideShare * core : !(side > sideShare * core + margin);
                return dark || light(sx + ox, sy + oy, dx, dy, n) > side + margin;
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

    // The same, for a point with a whole pixel on every side.
    float sampledInside(double px, double py) const {
        const double fx = std::floor(px), fy = std::floor(py);
        const int64_t i = static_cast<int64_t>(fy) * lum_.width + static_cast<int64_t>(fx);
        const auto tx = static_cast<float>(px - fx), ty = static_cast<float>(py - fy);
        const float top = lum_.at(i) * (1 - tx) + lum_.at(i + 1) * tx;
        const float bottom = lum_.at(i + lum_.width) * (1 - tx) + lum_.at(i + lum_.width + 1) * tx;
        return top * (1 - ty) + bottom * ty;
    }

    struct Plateau {
        int64_t samples = 1;
        int64_t x = 0, y = 0;  // the pixel nearest its centre, inside the scanned area
        float rim = 0;         // the mean light of the samples just outside it, on its darkest side
    };

    // The flat or clipped top that holds (x, y): its connected samples that
    // belong to it, up to the largest plateau followed.
    template <typename Member>
    Plateau plateauOf(int64_t x, int64_t y, const Member& member) const {
        std::vector<std::array<int64_t, 2>> members{{x, y}};
        // Most tops are a few samples, looked up among the members; a large
        // one is kept in a set.
        std::unordered_set<int64_t> seen;
        const auto isMember = [&](int64_t nx, int64_t ny) {
            return seen.empty() ? std::ranges::any_of(members, [&](const auto& m) { return m[0] == nx && m[1] == ny; })
                                : seen.contains(ny * lum_.width + nx);
        };
        const auto firstSeen = [&](int64_t nx, int64_t ny) {
            if (members.size() < smallPlateau) return !isMember(nx, ny);
            if (seen.empty())
                for (const auto& [mx, my] : members) seen.insert(my * lum_.width + mx);
            return seen.insert(ny * lum_.width + nx).second;
        };
        double sumX = 0, sumY = 0;
        for (size_t k = 0; k < members.size(); ++k) {
            const auto [mx, my] = members[k];
            sumX += static_cast<double>(mx);
            sumY += static_cast<double>(my);
            for (const auto& [dx, dy] : std::array<std::array<int64_t, 2>, 4>{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}}) {
                const int64_t nx = mx + dx, ny = my + dy;
                if (nx < border || ny < border || nx >= lum_.width - border || ny >= lum_.height - border) continue;
                if (static_cast<int64_t>(members.size()) == largestPlateau || !member(nx, ny)) continue;
                if (!firstSeen(nx, ny)) continue;
                members.push_back({nx, ny});
            }
        }
        // The rim on each side: the samples just beyond the plateau that way.
        std::array<float, 4> rimSum{};
        std::array<int, 4> rimCount{};
        constexpr std::array<std::array<int64_t, 2>, 4> sides{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
        for (const auto& [mx, my] : members) {
            for (size_t side = 0; side < sides.size(); ++side) {
                const int64_t nx = mx + sides[side][0], ny = my + sides[side][1];
                if (isMember(nx, ny)) continue;
                const float v = lum_.at(nx, ny);
                if (std::isnan(v)) continue;
                rimSum[side] += v;
                ++rimCount[side];
            }
        }
        float rim = std::numeric_limits<float>::infinity();
        for (size_t side = 0; side < sides.size(); ++side)
            if (rimCount[side] > 0) rim = std::min(rim, rimSum[side] / static_cast<float>(rimCount[side]));
        const auto n = static_cast<double>(members.size());
        return {.samples = static_cast<int64_t>(members.size()),
                .x = static_cast<int64_t>(std::round(sumX / n)),
                .y = static_cast<int64_t>(std::round(sumY / n)),
                .rim = rim};
    }

    // Tops closer than two flux radii share their light, so that their
    // fluxes cannot tell them apart: the higher top stands for the blend,
    // the first in scan order among equal ones. Candidates are in scan order.
    static void markBlends(std::vector<Candidate>& candidates) {
        constexpr double reach = 2 * fluxRadius;
        const auto cellOf = [&](double x, double y) {
            return static_cast<int64_t>(std::floor(y / reach)) * cellColumns +
                   static_cast<int64_t>(std::floor(x / reach));
        };
        // The candidates by cell, each cell's in scan order.
        std::vector<std::pair<int64_t, size_t>> cells;
        cells.reserve(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i)
            cells.emplace_back(cellOf(candidates[i].star.x, candidates[i].star.y), i);
        std::ranges::sort(cells);
        for (size_t i = 0; i < candidates.size(); ++i) {
            auto& c = candidates[i];
            const auto column = static_cast<int64_t>(std::floor(c.star.x / reach));
            const auto row = static_cast<int64_t>(std::floor(c.star.y / reach));
            for (int64_t r = row - 1; r <= row + 1 && !c.blended; ++r) {
                for (int64_t k = column - 1; k <= column + 1 && !c.blended; ++k) {
                    const auto cell =
                        std::ranges::equal_range(cells, r * cellColumns + k, {}, &std::pair<int64_t, size_t>::first);
                    for (const auto j : cell | std::views::values) {
                        const auto& o = candidates[j];
                        if (j == i) continue;
                        // No nearer than the larger of the offsets, so that
                        // most are settled before the distance is taken.
                        const double dx = o.star.x - c.star.x, dy = o.star.y - c.star.y;
                        if (std::max(std::abs(dx), std::abs(dy)) >= reach || std::hypot(dx, dy) >= reach) continue;
                        if (o.star.score > c.star.score || (o.star.score == c.star.score && j < i)) {
                            c.blended = true;
                            break;
                        }
                    }
                }
            }
        }
    }

    static std::vector<Star> thinned(const std::vector<Candidate>& ranked) {
        std::vector<Star> kept;
        for (const auto& [candidate, flux, blended] : ranked) {
            if (blended) continue;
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
    std::optional<ClippedTop> tops_;  // once the planes' peaks are known
    bool quality_;
    bool colour_;
    SkyStatistics sky_;
    // The mosaic under the image: its samples when a plane is read through
    // it, its layout and the noise of one sample.
    const float* mosaic_ = nullptr;
    int64_t layoutShift_ = 0;
    float sampleNoise_ = 0;
    SkyStatistics residual_;  // of the luminance less the local sky
    SkyMesh mesh_;
    float aboveSky_ = 0;  // the detection threshold above the local sky
};

}  // namespace

StarField findStarField(const FITS& image, const StarDetectionOptions& options) {
    return StarDetector(image, options).run();
}

std::vector<Star> findStars(const FITS& image) { return findStarField(image).stars; }

}  // namespace tarvo

/*
 * Finds the sensor samples that stay hot while the sky moves across a group's lights, then smooths
 * them out of each calibrated light. The estimate takes its geometry and first candidates from the
 * first sampled light with enough stars. Each further light that registers at a new sky position
 * strikes out the candidates that are not hot there too, and a last pass over all positions drops
 * those whose sky point moved too little. Estimate and repair share one hot test, so the threshold
 * and step measured on the first light travel in the map to the repair.
 */
#include "calibration/automatic_dark_map.h"

#include "calibration/sample_merging.h"
#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/parallel.h"
#include "registration/light_measurement.h"
#include "registration/order_statistics.h"
#include "registration/registration.h"
#include "registration/star_detection.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvo {

namespace {

// Serves twice: as the least number of lights in the group, and as the least number of distinct
// sky positions, the reference's included.
constexpr size_t fewestLights = 4;
constexpr size_t mostSamples = 12;
constexpr size_t fewestStars = 12;
constexpr double smallestStarWidth = 1.65;
constexpr int64_t fewestMatches = 10;
constexpr double largestRMS = 1.2;
constexpr size_t enoughPositions = 6;
constexpr int64_t noiseGridPoints = 25'000;
constexpr float thresholdSigmas = 8;
// The median absolute deviation of normally distributed noise is 0.6745 sigma, so dividing a
// median residual by this gives sigma.
constexpr float madToSigma = 0.6745f;
constexpr float floatEpsilon = 1.1920929e-7f;
constexpr float smallestNormal = 1.1754944e-38f;
// A hot pixel stands alone: every neighbour lies well below it.
constexpr float isolation = 0.55f;
constexpr size_t fewestRepairNeighbours = 4;

// The empty pixel list makes repair return at once, so a map made in vain can be applied like any
// other.
AutomaticDarkMap inVain(std::string_view reason) { return {{}, LocalizedText::verbatim(reason).localized(), 0, 1}; }

// Judges one sample against its eight neighbours at distance s within the plane that starts at p.
// The caller must keep i at least s from every border, as nothing here checks the reads. A step of
// 2 compares samples of the same colour on a Bayer mosaic.
bool isHot(const float* p, int64_t i, int64_t s, int64_t w, float threshold) {
    const float v = p[i];
    const float left = p[i - s];
    const float right = p[i + s];
    const float up = p[i - s * w];
    const float down = p[i + s * w];
    if (!std::isfinite(v) || !std::isfinite(left) || !std::isfinite(right) || !std::isfinite(up) ||
        !std::isfinite(down))
        return false;
    // The excess is the height above the mean of the four direct neighbours. With v = 100 and
    // neighbours 20, 20, 20 and 60 the mean is 30 and the excess 70; the highest neighbour lies 40
    // below v, more than 0.55 × 70 = 38.5, so it passes. With 70 in place of 60 the gap is 30
    // against 37.1, and the sample is taken for part of something wider, such as a star.
    const float excess = v - 0.25f * (left + right + up + down);
    if (!(excess > threshold)) return false;
    if (!(v - std::max({left, right, up, down}) > isolation * excess)) return false;
    const std::array<float, 4> diagonals = {p[i - s * w - s], p[i - s * w + s], p[i + s * w - s], p[i + s * w + s]};
    float highest = diagonals[0];
    for (size_t k = 1; k < diagonals.size(); ++k)
        if (highest <= diagonals[k]) highest = diagonals[k];
    return std::isfinite(highest) && v - highest > isolation * excess;
}

// Measures how far a sample must rise above its neighbours in this image to count as hot. The
// median of the residuals is used because stars and hot pixels, being few, hardly move it.
float detectionThreshold(const FITS& image, int64_t s) {
    const int64_t w = image.width;
    const int64_t h = image.height;
    auto grid = static_cast<int64_t>(std::sqrt(static_cast<double>(w * h) / noiseGridPoints));
    // The stride is made odd so that on a mosaic the grid falls on even and odd columns and rows
    // alike and meets every colour. A plane of 6000 × 4000 gives √960, cut to 30, hence 31.
    grid = grid < 2 ? 1 : grid | 1;
    std::vector<float> residuals;
    std::vector<float> levels;
    for (int64_t c = 0; c < image.channels; ++c) {
        const float* p = image.pixels.data() + c * image.plane();
        for (int64_t y = s; y < h - s; y += grid) {
            checkCancellation();
            for (int64_t x = s; x < w - s; x += grid) {
                const int64_t i = y * w + x;
                const float v = p[i];
                const float m4 = 0.25f * (p[i - s] + p[i + s] + p[i - s * w] + p[i + s * w]);
                // A NaN must not reach the sorts below, which need a strict order.
                if (!std::isfinite(v) || !std::isfinite(m4)) continue;
                residuals.push_back(std::abs(v - m4));
                levels.push_back(std::abs(v));
            }
        }
    }
    std::ranges::sort(residuals);
    std::ranges::sort(levels);
    const float fromNoise = thresholdSigmas * quantile(residuals, 0.5) / madToSigma;
    // In an image almost without noise the float rounding at its typical level sets the limit
    // instead. The smallest normal float keeps the threshold above zero even where residuals and
    // levels are all zero.
    const float fromLevel = thresholdSigmas * floatEpsilon * quantile(levels, 0.5);
    return std::max(std::max(fromNoise, fromLevel), smallestNormal);
}

// Inverts the alignment's shift, rotation and scale to tell which reference point a sensor point
// sees. With a = 1, b = 0 and a shift of (10, 0), sensor point (50, 50) gives (40, 50). The
// factors a and b must not both be zero.
Point2D skyPosition(const Alignment& alignment, Point2D sensor) {
    const double dx = sensor.x - alignment.x;
    const double dy = sensor.y - alignment.y;
    const double n = alignment.a * alignment.a + alignment.b * alignment.b;
    return {(alignment.a * dx + alignment.b * dy) / n, (alignment.a * dy - alignment.b * dx) / n};
}

double distance(Point2D p, Point2D q) { return std::hypot(p.x - q.x, p.y - q.y); }

// Stars without a width are dropped here, which lets startWith read the width of every star it
// gets without a check.
std::vector<Star> measurableStars(const StarField& field) {
    std::vector<Star> stars;
    for (const auto& star : field.stars)
        if (star.estimatedWidth && *star.estimatedWidth >= smallestStarWidth) stars.push_back(star);
    return stars;
}

// The estimate over the sampled lights, one stage per method.
class DarkMapEstimate {
public:
    explicit DarkMapEstimate(std::span<const StackLight> lights) : lights_(lights) {}

    AutomaticDarkMap run(const std::function<void(int64_t, int64_t)>& progress) {
        if (lights_.size() < fewestLights)
            return inVain("Dark automático omitido · se necesitan al menos cuatro lights en posiciones distintas.");
        const size_t count = lights_.size();
        const size_t n = std::min(count, mostSamples);
        for (size_t j = 0; j < n && positions_.size() < enoughPositions; ++j) {
            checkCancellation();
            if (progress) progress(static_cast<int64_t>(j + 1), static_cast<int64_t>(n));
            // Spreads the samples evenly from the first light to the last: of 100 lights, 12
            // samples take indices 0, 9, 18 and so on up to 99. The divisor cannot be zero, as at
            // least four lights are known to be there.
            const StackLight& light = lights_[j * (count - 1) / (n - 1)];
            if (!sample(light))
                return inVain("Dark automático omitido · las muestras tienen un formato de sensor distinto.");
        }
        if (!reference_ || positions_.size() < fewestLights)
            return inVain("Dark automático omitido · las estrellas no se desplazaron lo suficiente entre las tomas.");
        keepDithered();
        const int64_t samples = reference_->sampleCount();
        // One sample in a thousand, but never fewer than 32 allowed: 24,000,000 samples may hold
        // 24,000 candidates. It is checked after keepDithered, so only confirmed candidates count.
        const int64_t cap = samples < 32'000 ? 32 : samples / 1000;
        if (static_cast<int64_t>(candidates_.size()) > cap)
            return inVain(
                "Dark automático omitido · el patrón del sensor es demasiado denso para una corrección fiable de "
                "píxeles aislados.");
        return {candidates_,
                LocalizedText("Dark automático · %@ píxeles calientes detectados · %@ posiciones del cielo.",
                              candidates_.size(), positions_.size())
                    .localized(),
                minimumExcess_, step_};
    }

private:
    // False when the light's sensor format differs from the reference's.
    bool sample(const StackLight& light) {
        const FITS image = FITS::read(light.url, {.detectSaturation = false});
        const bool bayer = BayerPattern::of(image).has_value();
        const FITS luminance = qualityLuminance(image);
        const auto stars = measurableStars(findStarField(luminance, {.quality = true, .mosaic = &image}));
        // A light that cannot be used is passed over with true; only a differing sensor format
        // returns false and ends the whole estimate.
        if (stars.size() < fewestStars) return true;
        if (!reference_) {
            startWith(image, bayer, stars);
            return true;
        }
        // A step of 2 was set from a Bayer reference, so it also records whether the reference is
        // a mosaic.
        if (image.width != reference_->width || image.height != reference_->height ||
            image.channels != reference_->channels || bayer != (step_ == 2))
            return false;
        Alignment alignment;
        try {
            alignment = registerImage(
                *reference_, image,
                {.referenceStars = referenceStars_, .inputStars = stars, .fixedGrid = false, .distortion = false});
        } catch (const HDRError&) {
            return true;  // not registered: no position
        }
        // Written as a negated comparison so that an rms of NaN is refused too.
        if (alignment.matches < fewestMatches || !(alignment.rms < largestRMS)) return true;
        const Point2D centre{(static_cast<double>(reference_->width) - 1) / 2,
                             (static_cast<double>(reference_->height) - 1) / 2};
        const Point2D sky = skyPosition(alignment, centre);
        // The new light must lie at least shift_ from every position kept so far, not just from
        // the last one. A light too near to one of them is not used to narrow either, since a star
        // could still cover the same samples in both.
        for (const auto& position : positions_)
            if (distance(sky, skyPosition(position, centre)) < shift_) return true;
        narrow(image);
        positions_.push_back(alignment);
        return true;
    }

    void startWith(const FITS& image, bool bayer, const std::vector<Star>& stars) {
        reference_ = FITS{};
        reference_->width = image.width;
        reference_->height = image.height;
        reference_->channels = image.channels;
        step_ = bayer ? 2 : 1;
        std::vector<double> widths;
        for (const auto& star : stars) widths.push_back(*star.estimatedWidth);
        std::ranges::sort(widths);
        // One and a half median star widths, held between 4 and 10: a width of 2 gives 4, a width
        // of 4 gives 6 and a width of 8 gives 10. A star moved by this much has largely left the
        // sample it lit.
        shift_ = std::clamp(1.5 * widths[widths.size() / 2], 4.0, 10.0);
        minimumExcess_ = detectionThreshold(image, step_);
        candidates_ = hotSamples(image, minimumExcess_);
        positions_.push_back(Alignment());
        referenceStars_ = stars;
    }

    // Every hot sample at least a step inside the border, in index order.
    std::vector<int64_t> hotSamples(const FITS& image, float threshold) const {
        const int64_t w = image.width;
        const int64_t h = image.height;
        const int64_t s = step_;
        const int64_t rows = image.channels * h;
        constexpr int64_t rowsPerBlock = 128;
        const int64_t blocks = (rows + rowsPerBlock - 1) / rowsPerBlock;
        std::vector<std::vector<int64_t>> found(static_cast<size_t>(blocks));
        // Rows of all channels are numbered through and cut into blocks, each with a list of its
        // own, so the workers need no lock. Joining the lists in block order gives ascending
        // indices whatever order the blocks ran in. With h = 4000, row 9000 is row 1000 of channel
        // 2.
        parallelFor(blocks,
                    [&](Range range) {
                        for (const auto block : range) {
                            checkCancellation();
                            for (int64_t r = block * rowsPerBlock; r < std::min(rows, (block + 1) * rowsPerBlock);
                                 ++r) {
                                const int64_t c = r / h;
                                const int64_t y = r % h;
                                // Applies to every channel: without it the hot test would read
                                // rows of the neighbouring channel, or outside the image.
                                if (y < s || y >= h - s) continue;
                                const float* p = image.pixels.data() + c * image.plane();
                                for (int64_t x = s; x < w - s; ++x)
                                    if (isHot(p, y * w + x, s, w, threshold))
                                        found[static_cast<size_t>(block)].push_back(c * image.plane() + y * w + x);
                            }
                        }
                    },
                    {.grain = 1});
        std::vector<int64_t> all;
        for (const auto& part : found) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    // Keeps the candidates that are hot in this light as well, by the light's own threshold, since
    // noise differs between lights. The image must have the reference's geometry, which sample has
    // checked; the order of the candidates is kept.
    void narrow(const FITS& image) {
        const float threshold = detectionThreshold(image, step_);
        const int64_t plane = image.plane();
        std::erase_if(candidates_, [&](int64_t index) {
            const float* p = image.pixels.data() + index / plane * plane;
            return !isHot(p, index % plane, step_, image.width, threshold);
        });
    }

    // A star crossing one sensor point would be there in some positions only:
    // a candidate stays when every two positions put its point on different sky.
    void keepDithered() {
        const int64_t plane = reference_->plane();
        const int64_t w = reference_->width;
        std::erase_if(candidates_, [&](int64_t index) {
            const int64_t column = index % plane % w;
            const int64_t row = index % plane / w;
            const Point2D sensor{static_cast<double>(column), static_cast<double>(row)};
            // The shift is measured at the candidate itself, not at the centre, because under
            // field rotation points move by different amounts. Six positions at most make 15 pairs
            // for each candidate.
            for (size_t a = 0; a < positions_.size(); ++a)
                for (size_t b = a + 1; b < positions_.size(); ++b)
                    if (distance(skyPosition(positions_[a], sensor), skyPosition(positions_[b], sensor)) < shift_)
                        return true;
            return false;
        });
    }

    std::span<const StackLight> lights_;
    std::optional<FITS> reference_;  // the geometry, without pixels
    std::vector<Star> referenceStars_;
    // The first entry is the reference's own default alignment; the others are relative to it.
    std::vector<Alignment> positions_;
    std::vector<int64_t> candidates_;
    int64_t step_ = 1;
    double shift_ = 4;
    float minimumExcess_ = 0;
};

}  // namespace

AutomaticDarkMap AutomaticDarkMap::estimate(std::span<const StackLight> lights,
                                            const std::function<void(int64_t, int64_t)>& progress) {
    return DarkMapEstimate(lights).run(progress);
}

// The uncalibrated samples decide whether a pixel is repaired, as the threshold was measured on
// such samples; the replacement comes from the calibrated neighbours. A light of another geometry
// than its uncalibrated image is left unchanged without an error.
void AutomaticDarkMap::repair(FITS& light, const FITS& uncalibrated) const {
    if (pixels.empty()) return;
    const int64_t w = light.width;
    const int64_t h = light.height;
    const int64_t plane = light.plane();
    const int64_t s = step;
    const std::array<int64_t, 8> offsets = {-s * w - s, -s * w, -s * w + s, -s, s, s * w - s, s * w, s * w + s};
    // The binary search relies on the list being in ascending order.
    const auto known = [this](int64_t i) { return std::ranges::binary_search(pixels, i); };
    const bool sameGeometry = uncalibrated.width == w && uncalibrated.height == h &&
                              uncalibrated.channels == light.channels && uncalibrated.hasPixels();
    if (!sameGeometry) return;
    std::vector<std::pair<int64_t, float>> replacements;
    for (size_t n = 0; n < pixels.size(); ++n) {
        if (n % 512 == 0) checkCancellation();
        const int64_t index = pixels[n];
        const int64_t x = index % plane % w;
        const int64_t y = index % plane / w;
        // A map of another geometry than this light's lists nothing it can reach.
        if (index >= light.sampleCount() || x < s || x >= w - s || y < s || y >= h - s) continue;
        if (!PixelQuality::isUsable(light.qualityAt(index))) continue;
        const float* raw = uncalibrated.pixels.data() + index / plane * plane;
        // A listed pixel that is not hot in this light keeps its own value.
        if (!isHot(raw, index % plane, s, w, minimumExcess)) continue;
        std::array<float, 8> values{};
        int64_t count = 0;
        // Neighbours that are listed themselves are left out, so neither their heat nor a repaired
        // value enters another repair. With a step of 2 on a mosaic all eight have the pixel's own
        // colour.
        for (const auto offset : offsets) {
            const int64_t j = index + offset;
            if (PixelQuality::isUsable(light.qualityAt(j)) && !known(j))
                values[static_cast<size_t>(count++)] = light.pixels[static_cast<size_t>(j)];
        }
        // With fewer than four usable neighbours the pixel stays as it is.
        if (count < static_cast<int64_t>(fewestRepairNeighbours)) continue;
        insertionSort(values.data(), count);
        replacements.emplace_back(index, middleMean(values.data(), count));
    }
    const auto out = light.pixels.mutableSpan();
    for (const auto& [index, value] : replacements) out[static_cast<size_t>(index)] = value;
}

}  // namespace tarvo

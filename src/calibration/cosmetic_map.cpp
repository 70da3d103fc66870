/*
 * Finds defective sensor samples in a dark and a flat master and replaces them in images. Building
 * a map estimates the noise of each master, scans its rows in parallel and compares suspicious
 * samples with the median of their same-colour neighbours. The dark is scanned first, so that the
 * flat adds only samples not yet listed; the joined list is cut to a cap and sorted by index.
 * Repair depends on that order, because it looks up each neighbour by binary search to keep
 * defects out of the medians.
 */
#include "calibration/cosmetic_map.h"

#include "calibration/neighbourhood.h"
#include "calibration/sample_merging.h"
#include "platform/cancellation.h"
#include "platform/localized_text.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tarvo {

namespace {

// Lower bound for the noise estimate. A perfectly even master has residuals of zero; with this
// floor, dividing by sigma stays defined and a difference of zero still passes the strict "less
// than" of the quick test.
constexpr float smallestNormal = 1.1754944e-38f;
// The residual against four neighbours has √1.25 times the sample's noise.
constexpr float neighbourResidualSpread = 1.118034f;
// The median absolute value of normal noise is 0.6745 sigma. Together with the spread above, a
// median residual of 0.0754 stands for a sample noise of 0.0754 / 0.6745 / 1.118 = 0.1.
constexpr float madToSigma = 0.6745f;
// Target for the number of samples measured in each channel; smaller images are measured at every
// inside sample.
constexpr int64_t noiseGridPoints = 40'000;
// Rows in one unit of parallel work, which is also the longest run of rows a worker scans between
// two cancellation checks.
constexpr int64_t rowsPerCheck = 256;

struct Candidate {
    int64_t index = 0;
    // How many times over its threshold the sample lies, so above 1. Dark and flat candidates
    // share this scale and can be ranked together.
    float score = 0;
    bool hot = false;  // above its neighbours
};

// Noise of one sample, taken from the median residual against the four neighbours `step` away. The
// median keeps a few defects or stars from raising it, and the neighbours follow gradients, so
// that a smooth slope does not count as noise. All channels go into one list and give one value.
float robustNeighbourNoise(const FITS& image, int64_t step) {
    const int64_t w = image.width;
    const int64_t h = image.height;
    auto grid = static_cast<int64_t>(std::sqrt(static_cast<double>(w * h) / noiseGridPoints));
    // The spacing is 1 or odd. On a mosaic an even spacing would land on the same colour every
    // time, while an odd one alternates between columns and rows of both parities. For 6000 × 4000
    // samples the root of 600 is cut to 24 and becomes 25.
    grid = grid < 2 ? 1 : grid | 1;
    std::vector<float> residuals;
    const float* p = image.pixels.data();
    for (int64_t c = 0; c < image.channels; ++c) {
        const float* plane = p + c * image.plane();
        // Starts and ends `step` samples from the border, so that the four neighbours can be read
        // without bounds checks.
        for (int64_t y = step; y < h - step; y += grid) {
            checkCancellation();
            for (int64_t x = step; x < w - step; x += grid) {
                const int64_t i = y * w + x;
                const float around = plane[i - step] + plane[i + step] + plane[i - step * w] + plane[i + step * w];
                const float residual = std::abs(plane[i] - 0.25f * around);
                // A NaN or infinite sample or neighbour makes the residual non-finite; left in, a
                // NaN would break the ordering that the sort needs.
                if (std::isfinite(residual)) residuals.push_back(residual);
            }
        }
    }
    std::ranges::sort(residuals);
    return std::max(quantile(residuals, 0.5) / madToSigma / neighbourResidualSpread, smallestNormal);
}

// The scan shared by the dark and the flat: every finite sample that the
// quick test against its four neighbours cannot clear is judged on the
// median of its same-colour neighbours.
class DefectScan {
public:
    // Keeps a reference to the image, which must outlive the scan. The noise is measured here,
    // once, and only read afterwards by the workers.
    DefectScan(const FITS& image, int64_t step) : image_(image), step_(step) {
        sigma_ = robustNeighbourNoise(image, step);
        quick_ = std::max(2 * sigma_, smallestNormal);
    }

    float sigma() const { return sigma_; }

    // judge(index, value, median) returns the candidate a sample makes, if
    // any; candidates come back in index order whatever the
    // number of workers.
    template <class Judge>
    std::vector<Candidate> run(Judge judge) const {
        const int64_t w = image_.width;
        const int64_t h = image_.height;
        // Rows are numbered through all channels. With three channels of 1000 rows, row 2100 is
        // row 100 of channel 2, and the 3000 rows make 12 blocks, the last of 184 rows.
        const int64_t rows = image_.channels * h;
        const int64_t blocks = (rows + rowsPerCheck - 1) / rowsPerCheck;
        std::vector<std::vector<Candidate>> found(static_cast<size_t>(blocks));
        parallelFor(blocks,
                    [&](Range range) {
                        for (const auto block : range) {
                            checkCancellation();
                            // Each block writes to its own list, so the workers need no lock. The
                            // judge is shared between them and must not change common state.
                            auto& out = found[static_cast<size_t>(block)];
                            const int64_t last = std::min(rows, (block + 1) * rowsPerCheck);
                            for (int64_t r = block * rowsPerCheck; r < last; ++r)
                                scanRow(r / h, r % h, w, h, judge, out);
                        }
                    },
                    {.grain = 1});
        std::vector<Candidate> all;
        // Joining by block number, not by the order of finishing, gives ascending indices; the
        // flat's binary search in build() relies on this.
        for (auto& part : found) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

private:
    template <class Judge>
    void scanRow(int64_t c, int64_t y, int64_t w, int64_t h, Judge& judge, std::vector<Candidate>& out) const {
        const int64_t s = step_;
        // Inside, the eight neighbours of a stretch of samples are sorted
        // side by side; the samples by the edges find theirs one by one.
        const bool rowInside = y >= s && y < h - s;
        // A row near the top or bottom sets both limits to w, so the first loop takes it whole and
        // the others do nothing. Inside, with w = 100 and s = 2, the loops cover 0–1, 2–97 and
        // 98–99. The min and max keep narrow images from visiting a sample twice.
        const int64_t first = rowInside ? std::min(s, w) : w;
        const int64_t end = rowInside ? std::max(first, w - s) : w;
        for (int64_t x = 0; x < first; ++x) scanSample(c, y, x, w, h, false, nullptr, judge, out);
        constexpr int64_t stretch = SortingNetwork::columns;
        // Eight rows of `stretch` columns: one column per sample, one row per neighbour. After
        // sorting, row k holds the k-th smallest neighbour, counted from 0.
        std::array<float, 8 * stretch> tile;
        std::array<uint32_t, stretch> finite;
        std::array<uint8_t, stretch> judged;
        for (int64_t from = first; from < end; from += stretch) {
            const int64_t count = std::min(stretch, end - from);
            // Most stretches of a flat, and many of a dark, clear the quick
            // test throughout and need no neighbours sorted.
            if (!quickTest(c, y, from, count, w, judged)) continue;
            sortNeighbours(c, y, from, count, w, tile, finite);
            for (int64_t j = 0; j < count; ++j) {
                // Cleared samples are skipped even though their neighbours were sorted with the
                // rest of the stretch.
                if (judged[static_cast<size_t>(j)] == 0) continue;
                // A set of all eight is sorted: its median is the mean of the middle two.
                const float median =
                    (tile[static_cast<size_t>(3 * stretch + j)] + tile[static_cast<size_t>(4 * stretch + j)]) * 0.5f;
                // With fewer than eight finite neighbours the +inf fillers push the true median
                // out of rows 3 and 4; for six it lies between rows 2 and 3. A null median makes
                // scanSample gather the finite ones itself.
                scanSample(c, y, from + j, w, h, false, finite[static_cast<size_t>(j)] == 8 ? &median : nullptr, judge,
                           out);
            }
        }
        for (int64_t x = end; x < w; ++x) scanSample(c, y, x, w, h, false, nullptr, judge, out);
    }

    // Marks the inside samples from (from, y) that the quick test against
    // their four neighbours cannot clear, as scanSample tests them; true when
    // there is one.
    bool quickTest(int64_t c, int64_t y, int64_t from, int64_t count, int64_t w,
                   std::array<uint8_t, SortingNetwork::columns>& judged) const {
        const int64_t s = step_;
        const float* at = image_.pixels.data() + c * image_.plane() + y * w + from;
        const float quick = quick_;
        // Both limits must hold. With sigma 10 and a mean of 1000, a difference of 15 is cleared
        // and one of 25 is judged; with a mean of 50 the limit falls to 5. Comparisons with NaN
        // are false, so a non-finite neighbour leads to judgement, not clearance.
        const auto test = [=](int64_t j) -> uint8_t {
            const float m4 = 0.25f * (at[j - s] + at[j + s] + at[j - s * w] + at[j + s * w]);
            const float difference = std::abs(at[j] - m4);
            // |m4| is at most the largest float exactly when m4 is finite.
            const bool cleared = std::abs(m4) <= std::numeric_limits<float>::max() && difference < quick &&
                                 difference < 0.1f * std::abs(m4);
            return cleared ? 0 : 1;
        };
        uint8_t any = 0;
        // A full stretch has a loop count known at compile time, which the compiler can vectorise;
        // both branches mark the same samples.
        if (count == SortingNetwork::columns) {
            for (int64_t j = 0; j < SortingNetwork::columns; ++j) judged[static_cast<size_t>(j)] = test(j);
        } else {
            for (int64_t j = 0; j < count; ++j) judged[static_cast<size_t>(j)] = test(j);
        }
        for (int64_t j = 0; j < count; ++j) any |= judged[static_cast<size_t>(j)];
        return any != 0;
    }

    // The eight neighbours of `count` inside samples from (from, y), in the
    // columns of a tile sorted by the network, and how many of them were
    // finite: +inf stands in for the others.
    void sortNeighbours(int64_t c, int64_t y, int64_t from, int64_t count, int64_t w,
                        std::array<float, 8 * SortingNetwork::columns>& tile,
                        std::array<uint32_t, SortingNetwork::columns>& finite) const {
        const int64_t s = step_;
        // Every offset is a multiple of the step, so on a mosaic with step 2 the neighbours are of
        // the sample's own colour. They are valid only for inside samples, since nothing here
        // checks bounds.
        const std::array<int64_t, 8> offsets{-s * w - s, -s * w, -s * w + s, -s, s, s * w - s, s * w, s * w + s};
        const float* at = image_.pixels.data() + c * image_.plane() + y * w + from;
        finite.fill(0);
        for (size_t k = 0; k < offsets.size(); ++k)
            SortingNetwork::fillRow(at + offsets[k], count, tile.data() + k * SortingNetwork::columns, finite);
        eightNeighbours().sortColumns(tile.data());
    }

    // Built on first use and then shared by all scans and workers; the language makes the
    // initialisation of a local static thread-safe.
    static const SortingNetwork& eightNeighbours() {
        static const SortingNetwork network(8);
        return network;
    }

    // One sample: the quick test against its four neighbours, then the
    // judgement on the median of its finite neighbours, given when known.
    template <class Judge>
    void scanSample(int64_t c, int64_t y, int64_t x, int64_t w, int64_t h, bool inside, const float* knownMedian,
                    Judge& judge, std::vector<Candidate>& out) const {
        const int64_t plane = image_.plane();
        const float* p = image_.pixels.data();
        const float* planeStart = p + c * plane;
        const int64_t s = step_;
        const int64_t i = y * w + x;
        const float v = planeStart[i];
        // Non-finite samples are never listed as defects.
        if (!std::isfinite(v)) return;
        if (inside) {
            const float around = planeStart[i - s] + planeStart[i + s] + planeStart[i - s * w] + planeStart[i + s * w];
            const float m4 = 0.25f * around;
            const float difference = std::abs(v - m4);
            if (std::isfinite(m4) && difference < quick_ && difference < 0.1f * std::abs(m4)) return;
        }
        float median = 0;
        if (knownMedian) {
            median = *knownMedian;
        } else {
            std::array<float, 8> neighbours{};
            int64_t count = 0;
            forEachNeighbour(c * plane + i, s, w, h, plane, [&](int64_t j) {
                if (std::isfinite(p[j])) neighbours[static_cast<size_t>(count++)] = p[j];
            });
            // A corner has just three neighbours within the image, so one non-finite value among
            // them leaves it unjudged.
            if (count < 3) return;
            insertionSort(neighbours.data(), count);
            median = middleMean(neighbours.data(), count);
        }
        if (const auto candidate = judge(c * plane + i, v, median)) out.push_back(*candidate);
    }

    const FITS& image_;
    int64_t step_;
    float sigma_ = 0;
    float quick_ = 0;
};

}  // namespace

// When both masters are given they must have the same size: their indices go into one list, and
// the width and height kept for repair are the dark's.
std::optional<CosmeticMap> CosmeticMap::build(const CosmeticSources& sources) {
    const FITS* geometry = sources.thermal ? sources.thermal : sources.flat;
    if (!geometry) return std::nullopt;
    CosmeticMap map;
    map.step = sources.bayer ? 2 : 1;
    map.width = geometry->width;
    map.height = geometry->height;
    // At most 1 % of the samples, but never fewer than 32: 24,000,000 samples allow 240,000
    // repairs, while 1000 samples allow 32 instead of 10.
    const int64_t cap = std::max<int64_t>(geometry->sampleCount() / 100, 32);

    std::vector<Candidate> candidates;
    std::optional<std::pair<int64_t, int64_t>> thermal;  // hot and cold
    std::optional<int64_t> flat;
    if (sources.thermal) {
        const DefectScan scan(*sources.thermal, map.step);
        const float sigma = scan.sigma();
        candidates = scan.run([&](int64_t index, float v, float median) -> std::optional<Candidate> {
            const float z = (v - median) / sigma;
            if (!(std::abs(z) > darkSigma)) return std::nullopt;
            // A sample 12 sigma off scores 12 / 6 = 2, as does a flat sample 50 % off its median.
            return Candidate{index, std::abs(z) / darkSigma, z > 0};
        });
        const auto hot = std::ranges::count_if(candidates, &Candidate::hot);
        const auto cold = static_cast<int64_t>(candidates.size()) - hot;
        thermal = {hot, cold};
    }
    if (sources.flat) {
        std::vector<int64_t> known;
        for (const auto& candidate : candidates) known.push_back(candidate.index);  // ascending already
        const DefectScan scan(*sources.flat, map.step);
        const auto found = scan.run([&](int64_t index, float v, float median) -> std::optional<Candidate> {
            // The deviation is a fraction of the median, so it has no meaning for a median of zero
            // or less.
            if (!(median > 0)) return std::nullopt;
            const float deviation = std::abs(v / median - 1);
            // Samples the dark already listed are left out, so that no index appears twice and the
            // flat's count holds only its own finds. A value of 700 against a median of 1000
            // deviates by 0.3 and scores 1.2.
            if (!(deviation > flatDeviation) || std::ranges::binary_search(known, index)) return std::nullopt;
            return Candidate{index, deviation / flatDeviation, false};
        });
        flat = static_cast<int64_t>(found.size());
        candidates.insert(candidates.end(), found.begin(), found.end());
    }

    const bool capped = static_cast<int64_t>(candidates.size()) > cap;
    if (capped) {
        // The most evident first; equal scores keep their order of discovery.
        std::ranges::stable_sort(candidates, std::greater<>(), &Candidate::score);
        candidates.resize(static_cast<size_t>(cap));
    }
    for (const auto& candidate : candidates) map.pixels.push_back(candidate.index);
    // Restores the ascending order that isDefect() needs, lost by appending the flat's finds and
    // by ranking on score.
    std::ranges::sort(map.pixels);

    // These counts are taken before the cap, so in a limited map their sum exceeds the number of
    // repaired pixels told beside them.
    const LocalizedText defects =
        thermal && flat ? LocalizedText("%@ calientes y %@ fríos en el dark, %@ defectuosos en el flat", thermal->first,
                                        thermal->second, *flat)
        : thermal ? LocalizedText("%@ calientes y %@ fríos en el dark", thermal->first, thermal->second)
                  : LocalizedText("%@ defectuosos en el flat", flat.value_or(0));
    const auto repaired = static_cast<int64_t>(map.pixels.size());
    map.note =
        (capped ? LocalizedText("Corrección cosmética · %@ píxeles reparados (%@), limitado al 1 %% más evidente.",
                                repaired, defects)
                : LocalizedText("Corrección cosmética · %@ píxeles reparados (%@).", repaired, defects))
            .localized();
    return map;
}

bool CosmeticMap::isDefect(int64_t index) const { return std::ranges::binary_search(pixels, index); }

// An empty `excluded` or `usable` filters nothing. Non-finite neighbours are dropped in either
// case, which also keeps the sort well defined.
std::optional<float> CosmeticMap::neighbourMedian(std::span<const float> samples, int64_t index, int64_t step,
                                                  int64_t width, int64_t height, int64_t plane,
                                                  const std::function<bool(int64_t)>& excluded,
                                                  const std::function<bool(int64_t)>& usable) {
    std::array<float, 8> values{};
    int64_t count = 0;
    forEachNeighbour(index, step, width, height, plane, [&](int64_t j) {
        const float v = samples[static_cast<size_t>(j)];
        if (std::isfinite(v) && !(excluded && excluded(j)) && (!usable || usable(j)))
            values[static_cast<size_t>(count++)] = v;
    });
    if (count < 3) return std::nullopt;
    insertionSort(values.data(), count);
    return middleMean(values.data(), count);
}

void CosmeticMap::repair(FITS& image) const {
    // An image of another size is left unchanged without an error, as the indices would point to
    // other pixels.
    if (pixels.empty() || image.width != width || image.height != height) return;
    const int64_t total = image.sampleCount();
    const auto samples = image.pixels.span();
    const auto usable = [&](int64_t i) { return PixelQuality::isUsable(image.qualityAt(i)); };
    // Neighbours that are defects themselves are kept out of the median; otherwise a cluster of
    // hot pixels would be repaired with its own values.
    const auto defect = [this](int64_t i) { return isDefect(i); };
    std::vector<std::pair<int64_t, float>> replacements;
    for (size_t n = 0; n < pixels.size(); ++n) {
        // Cancelling can only throw inside this loop, before anything is written, so the image is
        // either untouched or fully repaired.
        if (n % 4096 == 0) checkCancellation();
        const int64_t index = pixels[n];
        // The channel count is not compared above, so a map of three channels may meet an image of
        // one: indices past its end are skipped.
        if (index >= total || !usable(index)) continue;
        if (const auto median = neighbourMedian(samples, index, step, width, height, image.plane(), defect, usable))
            replacements.emplace_back(index, *median);
    }
    // Written only now, so that every median saw unrepaired samples.
    const auto out = image.pixels.mutableSpan();
    for (const auto& [index, value] : replacements) out[static_cast<size_t>(index)] = value;
}

}  // namespace tarvo

// The transition mask, its feathering and the cascade blend: where the long
// master is too bright to be trusted, its samples are mixed with the scaled
// samples of the shorter masters, from the longest intermediate down to the
// short master, with the quality flags carried along.

#include "hdr/clamping.h"
#include "hdr/hdr_session.h"
#include "platform/cancellation.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace tarvo {

namespace {

// These bits pass from each sample that contributes to the flags of the blended one. The saturated
// bit is left out because blendPixel uses a layer's sample in the mix only after it has passed
// isUsable.
constexpr uint8_t carriedFlags = PixelQuality::unknownSaturation | PixelQuality::rejectedSaturation;
// Below this share the long sample is kept as it is.
constexpr float negligibleShare = 0.001f;
// The band width is a cache trade-off and has no effect on the result. An image 600 columns wide
// is cut into bands 0–255, 256–511 and 512–599.
constexpr int64_t bandColumns = 256;

// The comparison is exact, so the smallest positive value makes a row count as signal. So does a
// NaN, which never equals 0.
bool isEmptyRow(std::span<const float> row) {
    return std::ranges::all_of(row, [](float v) { return v == 0; });
}

std::vector<uint8_t> rowsWithSignal(std::span<const float> mask, int64_t width, int64_t height) {
    // One byte per row, not std::vector<bool>, because parallel tasks write neighbouring rows and
    // packed bits would make them share a byte.
    std::vector<uint8_t> signal(static_cast<size_t>(height));
    parallelFor(height, [&](Range rows) {
        for (const auto y : rows)
            signal[static_cast<size_t>(y)] =
                !isEmptyRow(mask.subspan(static_cast<size_t>(y * width), static_cast<size_t>(width)));
    });
    return signal;
}

// Runs of rows [first, last] that can be non-zero after a column pass of
// radius r over rows with the given signal; every row outside them stays zero.
std::vector<std::pair<int64_t, int64_t>> reachedRuns(const std::vector<uint8_t>& signal, int64_t r) {
    // The runs come out in ascending order with at least one uncovered row between them. With r =
    // 3, signal in rows 10 and 17 gives 7–13 and 14–20, which touch and are joined into 7–20.
    // Signal in rows 10 and 18 stays as 7–13 and 15–21. No row is therefore handled twice by a
    // column pass.
    std::vector<std::pair<int64_t, int64_t>> runs;
    const auto height = static_cast<int64_t>(signal.size());
    for (int64_t y = 0; y < height; ++y) {
        if (!signal[static_cast<size_t>(y)]) continue;
        const int64_t first = std::max<int64_t>(0, y - r), last = std::min(height - 1, y + r);
        if (!runs.empty() && first <= runs.back().second + 1)
            runs.back().second = std::max(runs.back().second, last);
        else
            runs.emplace_back(first, last);
    }
    return runs;
}

// The maximum over windows of 2r + 1 values of a sequence padded with zeros
// (every mask value is at least 0, so the padding never wins), in constant
// time per value from block-wise running maxima.
class WindowMaximum {
public:
    // The block length k_ equals the window length, so a window covers one whole block or parts of
    // two neighbouring blocks. Two lookups are then enough for its maximum, whatever the radius.
    explicit WindowMaximum(int64_t r) : r_(r), k_(2 * r + 1) {}

    // in holds n + 2r values (the padding included); out receives n.
    template <class Get, class Put>
    void run(int64_t n, Get in, Put out) {
        // Both scratch vectors are kept between calls, so one object serves many rows or columns
        // of a task but must not be shared between tasks. The reader in is called twice for each
        // index and has to give the same value both times. The writer out is called after the last
        // read.
        const int64_t padded = n + 2 * r_;
        forward_.resize(static_cast<size_t>(padded));
        backward_.resize(static_cast<size_t>(padded));
        // forward_[i] is the maximum from the start of i's block up to i, so it restarts at each
        // multiple of k_.
        for (int64_t i = 0; i < padded; ++i)
            forward_[static_cast<size_t>(i)] =
                i % k_ == 0 ? in(i) : std::max(forward_[static_cast<size_t>(i - 1)], in(i));
        // backward_[i] is the maximum from i to the end of its block. The last block may be
        // incomplete, so the walk also starts afresh at padded - 1, where there is no element i +
        // 1 to look at.
        for (int64_t i = padded - 1; i >= 0; --i)
            backward_[static_cast<size_t>(i)] =
                (i + 1) % k_ == 0 || i == padded - 1 ? in(i) : std::max(backward_[static_cast<size_t>(i + 1)], in(i));
        for (int64_t j = 0; j < n; ++j) {
            const float ahead = forward_[static_cast<size_t>(j + 2 * r_)];
            // The window for j is j to j + 2r. With r = 1 and j = 1 it is 1 to 3: backward_[1]
            // covers 1 and 2, and forward_[3] covers 3. When j is a multiple of k_ the window is
            // exactly one block, and forward_ alone holds its maximum.
            out(j, j % k_ == 0 ? ahead : std::max(backward_[static_cast<size_t>(j)], ahead));
        }
    }

private:
    int64_t r_, k_;
    std::vector<float> forward_, backward_;
};

// A square maximum filter followed by a square box mean, both of radius r,
// each as a row pass and a column pass. Rows that no signal reaches are
// skipped; columns are walked row by row in bands, for the cache.
class Feather {
public:
    Feather(int64_t width, int64_t height, int64_t radius) : w_(width), h_(height), r_(radius) {}

    // The maximum first widens the mask by r, then the mean turns the widened edge into a ramp. In
    // that order a pixel does not fall below its own mask value, apart from rounding, since its
    // whole mean window was raised to at least that value. In one dimension with r = 1, a lone 1
    // becomes 1, 1, 1 and then 1/3, 2/3, 1, 2/3, 1/3.
    SharedBuffer<float> operator()(std::span<const float> mask) const {
        // Neither buffer is initialized, and each is written by two passes in turn. A pass must
        // therefore write every element of its target, zeros included, or stale values would reach
        // the next pass.
        auto a = SharedBuffer<float>::uninitialized(mask.size());
        auto b = SharedBuffer<float>::uninitialized(mask.size());
        rowMaximum(mask, a.mutableSpan());
        columnMaximum(a.span(), b.mutableSpan());
        rowMean(b.span(), a.mutableSpan());
        columnMean(a.span(), b.mutableSpan());
        return b;
    }

private:
    std::span<const float> row(std::span<const float> v, int64_t y) const {
        return v.subspan(static_cast<size_t>(y * w_), static_cast<size_t>(w_));
    }
    std::span<float> row(std::span<float> v, int64_t y) const {
        return v.subspan(static_cast<size_t>(y * w_), static_cast<size_t>(w_));
    }

    void rowMaximum(std::span<const float> in, std::span<float> out) const {
        parallelFor(h_, [&](Range rows) {
            // The scratch object belongs to one task, because run() overwrites its vectors for
            // each row.
            WindowMaximum maximum(r_);
            for (const auto y : rows) {
                if (y % 64 == 0) checkCancellation();
                const auto source = row(in, y);
                const auto target = row(out, y);
                if (isEmptyRow(source)) {
                    std::ranges::fill(target, 0.0f);
                    continue;
                }
                maximum.run(
                    w_,
                    [&](int64_t i) {
                        // Index i counts from r_ columns left of the image. Columns outside the
                        // image read as 0, which cannot exceed a mask value.
                        const int64_t x = i - r_;
                        return x >= 0 && x < w_ ? source[static_cast<size_t>(x)] : 0.0f;
                    },
                    [&](int64_t x, float v) { target[static_cast<size_t>(x)] = v; });
            }
        });
    }

    void rowMean(std::span<const float> in, std::span<float> out) const {
        parallelFor(h_, [&](Range rows) {
            for (const auto y : rows) {
                if (y % 64 == 0) checkCancellation();
                const auto source = row(in, y);
                const auto target = row(out, y);
                if (isEmptyRow(source)) {
                    std::ranges::fill(target, 0.0f);
                    continue;
                }
                // The sum slides along the row, so the cost does not grow with the radius. It
                // starts with the window of x = 0, which is columns 0 to r_. It is kept in double
                // because errors from the additions and subtractions build up across the row.
                double sum = 0;
                for (int64_t x = 0; x <= std::min(w_ - 1, r_); ++x) sum += source[static_cast<size_t>(x)];
                for (int64_t x = 0; x < w_; ++x) {
                    const int64_t first = std::max<int64_t>(0, x - r_), last = std::min(w_ - 1, x + r_);
                    // The divisor is the number of columns inside the image, so a mask of ones
                    // stays at one up to the border. With w_ = 5 and r_ = 2, the column x = 0
                    // averages three values, x = 1 four and x = 2 five.
                    const auto mean = static_cast<float>(sum / static_cast<double>(last - first + 1));
                    // Rounding in the running sum can leave a mean slightly outside 0 to 1, hence
                    // the clamp.
                    target[static_cast<size_t>(x)] = clampedOrLow(mean, 0.0f, 1.0f);
                    if (x + r_ + 1 < w_) sum += source[static_cast<size_t>(x + r_ + 1)];
                    if (x - r_ >= 0) sum -= source[static_cast<size_t>(x - r_)];
                }
            }
        });
    }

    // Bands of columns, each walked down its rows; rows no run covers stay zero.
    template <class Pass>
    void byColumnBands(std::span<const float> in, std::span<float> out, Pass pass) const {
        // The runs come from this pass's own input, because an earlier pass has already spread the
        // signal to further rows. An input row with signal within r_ of an output row always lies
        // in the same run as that row, so each run can be computed without looking at the others.
        const auto runs = reachedRuns(rowsWithSignal(in, w_, h_), r_);
        std::vector<uint8_t> covered(static_cast<size_t>(h_), 0);
        for (const auto& [first, last] : runs)
            std::fill(covered.begin() + first, covered.begin() + last + 1, uint8_t{1});
        // Rows outside the runs are cleared here because pass is never called for them and the
        // target holds no defined zeros. The bands below then write disjoint columns of the
        // covered rows, so they need no lock.
        parallelFor(h_, [&](Range rows) {
            for (const auto y : rows)
                if (!covered[static_cast<size_t>(y)]) std::ranges::fill(row(out, y), 0.0f);
        });
        const int64_t bands = (w_ + bandColumns - 1) / bandColumns;
        parallelFor(bands, [&](Range range) {
            for (const auto band : range) {
                checkCancellation();
                // x1 is exclusive, while last is an inclusive row. Every pass has to keep to this
                // mix.
                const int64_t x0 = band * bandColumns, x1 = std::min(w_, x0 + bandColumns);
                for (const auto& [first, last] : runs) pass(x0, x1, first, last);
            }
        });
    }

    void columnMaximum(std::span<const float> in, std::span<float> out) const {
        byColumnBands(in, out, [&](int64_t x0, int64_t x1, int64_t first, int64_t last) {
            WindowMaximum maximum(r_);
            const int64_t n = last - first + 1;
            for (int64_t x = x0; x < x1; ++x) {
                maximum.run(
                    n,
                    [&](int64_t i) {
                        const int64_t y = first - r_ + i;
                        // Reading rows outside the run as zero is exact and not an approximation:
                        // a row with signal close enough to matter would have been merged into
                        // this run.
                        return y >= first && y <= last ? in[static_cast<size_t>(y * w_ + x)] : 0.0f;
                    },
                    [&](int64_t j, float v) { out[static_cast<size_t>((first + j) * w_ + x)] = v; });
            }
        });
    }

    void columnMean(std::span<const float> in, std::span<float> out) const {
        byColumnBands(in, out, [&](int64_t x0, int64_t x1, int64_t first, int64_t last) {
            const auto bandWidth = static_cast<size_t>(x1 - x0);
            // One running sum per column of the band. Whole row segments are added and removed at
            // a time, so memory is read along rows although the mean runs down the columns.
            std::vector<double> sums(bandWidth, 0.0);
            const auto add = [&](int64_t y, double sign) {
                const auto source = in.subspan(static_cast<size_t>(y * w_ + x0), bandWidth);
                for (size_t k = 0; k < bandWidth; ++k) sums[k] += sign * source[k];
            };
            // This fills the window of the row first. Rows above it are not added, since those
            // within reach hold only zeros.
            for (int64_t y = first; y <= std::min(last, first + r_); ++y) add(y, 1);
            for (int64_t y = first; y <= last; ++y) {
                // The count is bounded by the image and not by the run, because zero rows outside
                // the run still belong to the mean. Bounding it by the run would brighten the
                // outer edge of the feather.
                const int64_t top = std::max<int64_t>(0, y - r_), bottom = std::min(h_ - 1, y + r_);
                const auto count = static_cast<double>(bottom - top + 1);
                const auto target = out.subspan(static_cast<size_t>(y * w_ + x0), bandWidth);
                for (size_t k = 0; k < bandWidth; ++k)
                    target[k] = clampedOrLow(static_cast<float>(sums[k] / count), 0.0f, 1.0f);
                // The guards match the initial fill: a row enters the sums only if it lies in the
                // run, and only rows that entered are taken out again.
                if (y + r_ + 1 <= last) add(y + r_ + 1, 1);
                if (y - r_ >= first) add(y - r_, -1);
            }
        });
    }

    int64_t w_, h_, r_;
};

SharedBuffer<float> feathered(const SharedBuffer<float>& mask, int64_t width, int64_t height, int64_t radius) {
    // A window of radius 0 is the pixel itself, so the mask is handed back unfiltered.
    if (radius < 1) return mask;
    return Feather(width, height, radius)(mask.span());
}

// The transition mask of one layer's samples, feathered and shaped by the preference.
SharedBuffer<float> transitionMask(std::span<const float> pixels, const std::optional<SharedBuffer<uint8_t>>& quality,
                                   int64_t width, int64_t height, int64_t channels, float floor, float peak,
                                   const FusionOptions& options, int64_t previewStep) {
    const int64_t plane = width * height;
    const float span = peak - floor;
    const auto zeros = [&] { return SharedBuffer<float>::filled(static_cast<size_t>(plane), 0.0f); };
    // Written as a negated comparison so that a NaN span ends here too. A mask of zeros means that
    // no usable long sample is mixed.
    if (!(span > 0)) return zeros();

    // The preference works in two halves around 50 %, which changes nothing, just like an absent
    // preference. At 25 %, l is 0.5 and the finished mask is scaled by 0.5. At 75 %, l is 1.5 and
    // push is 0.5, which widens the transition and lifts the mask. Scale and push are never both
    // active. Zero, negative and NaN preferences give an empty mask.
    float scale = 1, push = 0;
    if (options.shortPreference) {
        const double p = *options.shortPreference / 100;
        if (!(p >= 0)) return zeros();
        const auto l = static_cast<float>(2 * std::min(p, 1.0));
        push = std::max(l - 1, 0.0f);
        if (l < 1) {
            if (l == 0) return zeros();
            scale = l;
        }
    }

    const auto m = static_cast<float>(options.threshold / 100);
    const float end = floor + span * m;
    // The mask rises from end - transition to end. With floor 0, peak 1 and a threshold of 80,
    // push 0 gives a width of 0.065 and a rise from 0.735 to 0.8. Push 1 gives 0.61625 and a rise
    // from about 0.184. For thresholds of 6.5 or more the width is at least 0.065 of the span,
    // which keeps the division below well defined.
    const float transition = span * (push * (m - 0.065f) * 0.75f + 0.065f);
    auto raw = SharedBuffer<float>::uninitialized(static_cast<size_t>(plane));
    {
        const auto out = raw.mutableSpan();
        const uint8_t* flags = quality ? quality->data() : nullptr;
        parallelFor(height, [&](Range rows) {
            for (const auto y : rows) {
                if (y % 64 == 0) checkCancellation();
                for (int64_t i = y * width; i < (y + 1) * width; ++i) {
                    // A pixel without any usable or saturated sample keeps minus infinity and ends
                    // with a mask of 0. The brightest channel decides for the whole pixel, so all
                    // its channels get the same mask value.
                    float brightness = -std::numeric_limits<float>::infinity();
                    for (int64_t c = 0; c < channels; ++c) {
                        const auto k = static_cast<size_t>(c * plane + i);
                        const uint8_t f = flags ? flags[k] : 0;
                        const float v = pixels[k];
                        // A saturated sample counts as at least the peak even if its stored value
                        // is lower. For thresholds up to 100 that puts the pixel at the full mask
                        // value of 1.
                        if (f & PixelQuality::saturated)
                            brightness = std::max(brightness, peak);
                        else if (PixelQuality::isUsable(f) && std::isfinite(v))
                            brightness = std::max(brightness, v);
                    }
                    const float t = clampedOrLow((brightness - end + transition) / transition, 0.0f, 1.0f);
                    // The cubic has a slope of zero at both ends, so the blend starts and stops
                    // without a visible edge. For example, t = 0.25 becomes 0.15625, and 0.5 stays
                    // 0.5.
                    out[static_cast<size_t>(i)] = t * t * (3 - 2 * t);
                }
            }
        });
    }

    // The feather is divided by the preview step so that a reduced image shows the same relative
    // softness. A feather of 10 at step 4 gives a reach of 2.5, hence radius 2 and fraction 0.5.
    const double reach = options.feather / static_cast<double>(std::max<int64_t>(previewStep, 1));
    // Compared before the cast; no radius needs to reach past the image.
    const auto limit = static_cast<double>(std::max(width, height));
    const auto radius = reach > 0 ? static_cast<int64_t>(std::min(reach, limit)) : int64_t{0};
    const double fraction = reach > 0 && reach < limit ? reach - static_cast<double>(radius) : 0;
    SharedBuffer<float> mask = feathered(raw, width, height, radius);
    SharedBuffer<float> wider;
    // Box filters take whole radii, so a fractional reach is interpolated between two results. For
    // a reach of 2.5 the mask is halfway between those of radius 2 and radius 3, and it changes
    // smoothly as the feather does.
    if (fraction > 0) wider = feathered(raw, width, height, radius + 1);
    raw = {};

    const auto values = mask.mutableSpan();
    const auto f = static_cast<float>(fraction);
    // The curve k·x / (1 - x + k·x) leaves 0 and 1 in place and raises what lies between. With
    // push 1, k is 8 and a value of 0.5 becomes about 0.89.
    const float k = std::exp2(3 * push);
    parallelFor(plane,
                [&](Range range) {
                    for (const auto i : range) {
                        auto& x = values[static_cast<size_t>(i)];
                        if (fraction > 0) x = x + (wider[static_cast<size_t>(i)] - x) * f;
                        if (scale < 1)
                            x *= scale;
                        else if (push > 0)
                            x = k * x / (1 - x + k * x);
                    }
                },
                {.grain = 65'536});
    return mask;
}

// One exposure of the cascade as the blend reads it.
struct Layer {
    // Both pointers are borrowed from the session's buffers, so the session has to outlive the
    // blend.
    const float* pixels;
    const uint8_t* quality;  // absent: every sample of unknown saturation
    std::vector<float> gains, offsets;
    // The short master needs no mask because it can take part only as the anchor, and the anchor
    // receives the whole remaining weight without its mask being read.
    SharedBuffer<float> mask;  // empty for the short master

    // Brings a sample to the scale of the long master with the gain and offset of its channel. pos
    // already includes the channel's plane, so c serves only to pick the factors.
    float scaled(size_t pos, int64_t c) const {
        return pixels[pos] * gains[static_cast<size_t>(c)] + offsets[static_cast<size_t>(c)];
    }
    uint8_t flags(float value, size_t pos) const {
        return PixelQuality::sample(value, quality ? std::optional<uint8_t>(quality[pos]) : std::nullopt);
    }
};

// The layers keep the session's order of intermediates, with the short master last, and the blend
// and its weight maps rely on that order. An object is good for one run, which moves the mask and
// the weight maps out of it. blendPixel is const but writes through raw pointers. Parallel calls
// need no lock there because each pixel index touches its own elements.
class CascadeBlend {
public:
    CascadeBlend(const HDRSession& session, const FusionOptions& options, int64_t previewStep, bool trackWeights)
        : long_(session.longMaster), trackWeights_(trackWeights) {
        for (const auto& layer : session.intermediates) {
            // Each intermediate gets a mask from its own samples, floor and peak. It tells where
            // that exposure is itself too bright and has to pass weight on to the next shorter
            // one.
            layers_.push_back({layer.pixels.data(), layer.quality ? layer.quality->data() : nullptr, layer.gains,
                               layer.offsets,
                               transitionMask(layer.pixels.span(), layer.quality, long_.width, long_.height,
                                              long_.channels, layer.floor, layer.peak, options, previewStep)});
        }
        layers_.push_back({session.alignedPixels.data(),
                           session.alignedQuality ? session.alignedQuality->data() : nullptr,
                           session.gains,
                           session.offsets,
                           {}});
    }

    FusionOutput run(const FusionOptions& options, std::span<const float> mask, PixelPoint center) {
        const int64_t plane = long_.plane();
        FusionOutput output;
        output.options = options;
        output.center = center;
        // The copy brings along the long master's other image data. Its pixel and quality buffers
        // are replaced at once, so the results never go into the long master's own.
        output.image = long_;
        output.image.pixels = SharedBuffer<float>::uninitialized(long_.pixels.size());
        output.image.quality = SharedBuffer<uint8_t>::uninitialized(long_.pixels.size());
        result_ = output.image.pixels.mutableSpan().data();
        resultFlags_ = output.image.quality->mutableSpan().data();
        outMask_ = SharedBuffer<float>::uninitialized(static_cast<size_t>(plane));
        outMaskData_ = outMask_.mutableSpan().data();
        if (trackWeights_)
            for (size_t j = 0; j < layers_.size(); ++j) {
                // The weight maps start at zero because blendPixel adds to them channel by
                // channel.
                weights_.push_back(SharedBuffer<float>::filled(static_cast<size_t>(plane), 0.0f));
                weightData_.push_back(weights_.back().mutableSpan().data());
            }

        std::mutex totalsLock;
        int64_t covered = 0, unavailable = 0;
        float maxDelta = 0;
        parallelFor(plane,
                    [&](Range range) {
                        checkCancellation();
                        // Each range counts on its own and takes the lock once at its end, not
                        // once per pixel.
                        Totals totals;
                        for (const auto i : range) blendPixel(i, mask[static_cast<size_t>(i)], totals);
                        const std::lock_guard lock(totalsLock);
                        covered += totals.covered;
                        unavailable += totals.unavailable;
                        maxDelta = std::max(maxDelta, totals.maxDelta);
                    },
                    {.grain = 16'384});

        output.mask = std::move(outMask_);
        output.covered = static_cast<double>(covered) / static_cast<double>(plane);
        output.unavailable = unavailable;
        output.maxDelta = maxDelta;
        if (trackWeights_) {
            // The last map belongs to the short master, the last layer. Once it is removed, the
            // remaining maps line up with the session's intermediates.
            output.shortestWeights = std::move(weights_.back());
            weights_.pop_back();
            output.intermediateWeights = std::move(weights_);
        }
        return output;
    }

private:
    struct Totals {
        int64_t covered = 0, unavailable = 0;
        float maxDelta = 0;
    };

    void blendPixel(int64_t i, float maskValue, Totals& totals) const {
        const int64_t plane = long_.plane(), channels = long_.channels;
        const float m = maskValue > negligibleShare ? maskValue : 0.0f;
        const auto layerCount = static_cast<int64_t>(layers_.size());
        float coverage = 0;
        bool lacking = false;
        for (int64_t c = 0; c < channels; ++c) {
            const auto pos = static_cast<size_t>(c * plane + i);
            const float L = long_.pixels[pos];
            const uint8_t stored = long_.quality ? (*long_.quality)[pos] : PixelQuality::unknownSaturation;
            const uint8_t Ql = PixelQuality::sample(L, stored);
            const bool longUsable = PixelQuality::isUsable(Ql);
            // The long sample is written first, so each early continue below leaves a complete
            // result behind.
            result_[pos] = L;
            resultFlags_[pos] = stored;
            if (m == 0 && longUsable) continue;

            // Collects the flags of the samples that are passed over, so that the result can still
            // tell that something clipped there.
            uint8_t rejected = longUsable ? 0 : Ql;
            // The anchor: the layer the search stops at, from the short master up.
            int64_t anchor = -1, candidate = -1;
            bool knownOnly = false;
            // For a usable long sample the search ends at the first usable layer from the short
            // end. For an unusable one it goes on to a layer whose saturation is known. If layer 2
            // is usable but unknown and layer 1 is known, the anchor is 1 and layer 2 takes no
            // part. If no layer is known, the first usable one serves after all.
            for (int64_t j = layerCount - 1; j >= 0; --j) {
                const auto& layer = layers_[static_cast<size_t>(j)];
                const uint8_t f = layer.flags(layer.scaled(pos, c), pos);
                if (!PixelQuality::isUsable(f)) {
                    rejected |= f;
                    continue;
                }
                if (candidate < 0) candidate = j;
                if (longUsable) break;
                if (!(f & PixelQuality::unknownSaturation)) {
                    knownOnly = true;
                    anchor = j;
                    break;
                }
            }
            if (anchor < 0) anchor = candidate;
            if (anchor < 0) {
                lacking = true;
                if (!longUsable) {
                    // Nothing usable exists here. A clipped long sample still gives a lower bound
                    // for the light, while one unusable for another reason becomes NaN so that it
                    // cannot pass for a measurement.
                    result_[pos] = (Ql & PixelQuality::saturated) && std::isfinite(L)
                                       ? clippedBound(L, pos, c)
                                       : std::numeric_limits<float>::quiet_NaN();
                    resultFlags_[pos] = rejected;
                } else if ((Ql & PixelQuality::unknownSaturation) && (rejected & PixelQuality::saturated) &&
                           std::isfinite(L)) {
                    // A long sample of unknown saturation where a shorter
                    // exposure clipped: the light is at least that clipped
                    // level, and the sample may have clipped too.
                    const float bound = clippedBound(L, pos, c);
                    if (bound > L) {
                        result_[pos] = bound;
                        resultFlags_[pos] = stored | rejected;
                    }
                }
                continue;
            }

            // An unusable long sample is replaced entirely: weight 1 and base 0 keep its value out
            // of the sum.
            const float w = longUsable ? m : 1.0f;
            const float base = longUsable ? L : 0.0f;
            float v = base, rest = w;
            uint8_t carried = w < 1 ? (Ql & carriedFlags) : 0;
            // Each layer keeps the part of the remaining weight that its mask does not pass on,
            // and the anchor takes what is left. With L = 100, w = 0.8, a first layer of 110 with
            // mask 0.25 and an anchor of 120, the shares are 0.6 and 0.2. The result goes from 100
            // to 106 to 110, which equals 0.2·100 + 0.6·110 + 0.2·120.
            for (int64_t j = 0; j <= anchor && rest > 0; ++j) {
                const auto& layer = layers_[static_cast<size_t>(j)];
                const float scaled = layer.scaled(pos, c);
                const uint8_t f = layer.flags(scaled, pos);
                if (!PixelQuality::isUsable(f)) {
                    rejected |= f;
                    continue;
                }
                if (knownOnly && (f & PixelQuality::unknownSaturation)) continue;
                const float share = j == anchor ? rest : rest * (1 - layer.mask[static_cast<size_t>(i)]);
                // A layer that contributes nothing must not pass on its flags either.
                if (share == 0) continue;
                // With the full weight on one layer its scaled value is taken as it is, without
                // rounding from the sum.
                v = share == 1 && w == 1 ? scaled : v + (scaled - base) * share;
                rest -= share;
                carried |= f & carriedFlags;
                // Divided by the channel count, so a map holds the mean weight over the channels
                // of the pixel.
                if (trackWeights_) weightData_[static_cast<size_t>(j)][i] += share / static_cast<float>(channels);
            }
            if (rejected & PixelQuality::saturated) carried |= PixelQuality::rejectedSaturation;
            result_[pos] = v;
            resultFlags_[pos] = PixelQuality::sample(v, carried);
            // The anchor has taken the rest by now, so this adds w. The output mask is thus the
            // share that was really replaced: 1 for an unusable long sample even where the
            // transition mask is 0.
            coverage += w - rest;
            if (std::isfinite(L)) totals.maxDelta = std::max(totals.maxDelta, std::abs(v - L));
        }
        outMaskData_[i] = coverage / static_cast<float>(channels);
        // Counted once per pixel, however many of its channels found no usable layer.
        if (lacking) ++totals.unavailable;
        if (coverage > 0) ++totals.covered;
    }

    // Where every exposure clipped, the light is at least the brightest of
    // their clipped levels in long units: a shorter exposure's clipped level
    // times its gain lies far above the long one's. The sample stays
    // flagged as clipped.
    float clippedBound(float L, size_t pos, int64_t c) const {
        float bound = L;
        for (const auto& layer : layers_) {
            const float scaled = layer.scaled(pos, c);
            // A layer that did not clip is ignored, since its value is a measurement and not a
            // limit. With L = 1000 and a clipped layer that scales to 8000, the bound is 8000.
            if ((layer.flags(scaled, pos) & PixelQuality::saturated) && std::isfinite(scaled))
                bound = std::max(bound, scaled);
        }
        return bound;
    }

    const FITS& long_;
    bool trackWeights_;
    std::vector<Layer> layers_;
    float* result_ = nullptr;
    uint8_t* resultFlags_ = nullptr;
    SharedBuffer<float> outMask_;
    float* outMaskData_ = nullptr;
    std::vector<SharedBuffer<float>> weights_;
    std::vector<float*> weightData_;
};

// The core of the blend zone: the grid positions whose 3 × 3 sample of the
// mask, 8 pixels apart, scores highest form a region (a large saturated core
// scores its top over a wide patch); the core is the position of that region
// nearest its centroid, so that it lies inside the region even when it bends.
// The region is the one joined to the first such position in row order.
std::optional<PixelPoint> locatedCore(std::span<const float> mask, int64_t width, int64_t height) {
    // The grid step is at least 4 pixels and grows with the shorter side: 6000 pixels give a step
    // of 10. This limits the number of positions to be scored on large images.
    const int64_t step = std::max<int64_t>(4, std::min(width, height) / 600);
    constexpr int64_t reach = 8;
    if (width - reach <= reach || height - reach <= reach) return std::nullopt;
    // Positions keep 8 pixels away from each border so that the 3 × 3 sample stays inside. A width
    // of 100 at step 4 gives 21 columns, the last at x = 88, which reads up to x = 96. Sides of 16
    // pixels or less have no position and were turned away above.
    const int64_t columns = (width - reach - 1 - reach) / step + 1, rows = (height - reach - 1 - reach) / step + 1;
    std::vector<float> scores(static_cast<size_t>(columns * rows));
    float best = 0;
    std::optional<int64_t> first;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
            const int64_t x = reach + c * step, y = reach + r * step;
            float score = 0;
            for (const int64_t dy : {-reach, int64_t{0}, reach})
                for (const int64_t dx : {-reach, int64_t{0}, reach})
                    score += mask[static_cast<size_t>((y + dy) * width + x + dx)];
            scores[static_cast<size_t>(r * columns + c)] = score;
            // The strict comparison starting from 0 does two things: it keeps the first of several
            // equal scores, and it leaves first unset when the mask is zero at all sampled points.
            if (score > best) {
                best = score;
                first = r * columns + c;
            }
        }
    }
    if (!first) return std::nullopt;

    // The region: grid neighbours of equal, highest score, from the first.
    std::vector<int64_t> region{*first}, pending{*first};
    std::vector<bool> seen(scores.size(), false);
    seen[static_cast<size_t>(*first)] = true;
    while (!pending.empty()) {
        const int64_t at = pending.back();
        pending.pop_back();
        const int64_t r = at / columns, c = at % columns;
        for (const auto& [dr, dc] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
            const int64_t nr = r + dr, nc = c + dc;
            if (nr < 0 || nr >= rows || nc < 0 || nc >= columns) continue;
            const int64_t next = nr * columns + nc;
            // Exact comparison works because best is itself one of the stored scores. Marking a
            // position as seen when it is queued keeps it from entering the region twice and
            // distorting the centroid.
            if (seen[static_cast<size_t>(next)] || scores[static_cast<size_t>(next)] != best) continue;
            seen[static_cast<size_t>(next)] = true;
            region.push_back(next);
            pending.push_back(next);
        }
    }
    const auto rowOf = [&](int64_t at) -> double {
        const int64_t row = at / columns;
        return static_cast<double>(row);
    };
    const auto columnOf = [&](int64_t at) { return static_cast<double>(at % columns); };
    double sumRow = 0, sumColumn = 0;
    for (const int64_t at : region) {
        sumRow += rowOf(at);
        sumColumn += columnOf(at);
    }
    const auto count = static_cast<double>(region.size());
    const double middleRow = sumRow / count, middleColumn = sumColumn / count;
    // Ties go to the earlier position in row order.
    std::ranges::sort(region);
    int64_t core = region.front();
    double nearest = std::numeric_limits<double>::infinity();
    for (const int64_t at : region) {
        const double dr = rowOf(at) - middleRow, dc = columnOf(at) - middleColumn;
        const double distance = dr * dr + dc * dc;
        if (distance < nearest) {
            nearest = distance;
            core = at;
        }
    }
    // Turns a grid index back into pixels. With 21 columns and step 4, index 45 is column 3 of row
    // 2, hence x = 20 and y = 16.
    return PixelPoint{reach + (core % columns) * step, reach + (core / columns) * step};
}

}  // namespace

FusionOutput HDRSession::compose(const FusionOptions& options, const ComposeOptions& how) const {
    const int64_t width = longMaster.width, height = longMaster.height, plane = longMaster.plane();
    const PixelPoint middle{width / 2, height / 2};
    // Without intermediates the output mask already gives the short master's weight, so no
    // separate maps are made.
    const bool trackWeights = how.trackExposureWeights && !intermediates.empty();
    const int64_t step = std::max<int64_t>(how.previewStep, 1);
    if (!options.mixesExposures()) {
        // Kept whole, the long master's core is still where a blend would begin.
        PixelPoint center = middle;
        if (how.locateCore) {
            FusionOptions blended = options;
            blended.preserveLong.reset();
            const auto mask = transitionMask(longMaster.pixels.span(), longMaster.quality, width, height,
                                             longMaster.channels, signalFloor, signalPeak, blended, step);
            if (const auto core = locatedCore(mask.span(), width, height)) center = *core;
        }
        FusionOutput output{.image = longMaster,
                            .mask = SharedBuffer<float>::filled(static_cast<size_t>(plane), 0.0f),
                            .options = options,
                            .center = center};
        // Nothing is mixed on this path, so the zero mask serves as the weight map of each
        // exposure.
        if (trackWeights) {
            for (size_t j = 0; j < intermediates.size(); ++j) output.intermediateWeights.push_back(output.mask);
            output.shortestWeights = output.mask;
        }
        return output;
    }
    const auto mask = transitionMask(longMaster.pixels.span(), longMaster.quality, width, height, longMaster.channels,
                                     signalFloor, signalPeak, options, step);
    // The middle of the image stands in when no core was asked for or none was found.
    PixelPoint center = middle;
    if (how.locateCore)
        if (const auto core = locatedCore(mask.span(), width, height)) center = *core;
    CascadeBlend blend(*this, options, step, trackWeights);
    return blend.run(options, mask.span(), center);
}

}  // namespace tarvo

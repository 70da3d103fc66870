#include "stacking/stack_integration.h"

#include "platform/cancellation.h"
#include "platform/parallel.h"
#include "platform/vector_lanes.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace tarvo {

namespace {

constexpr int64_t parallelSamples = 262'144;  // smaller images run on one worker
constexpr int64_t chunkValues = 1'048'576;
constexpr int64_t smallGroupChunk = 32'768;
constexpr int64_t smallGroup = 32;
constexpr int64_t progressChunks = 32;

// Window constants: the spread is widened by these many noise units, and a
// bright signal keeps this share of its level above the background.
constexpr double classicSigmas = 3.5;
constexpr double robustSigmas = 4.5;
constexpr double signalShare = 0.16;
constexpr double relativeFloor = 1e-5;
constexpr double absoluteFloor = 1e-6;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float quietNaN = std::numeric_limits<float>::quiet_NaN();

// The window formulas take one position as doubles or two side by side;
// a constant is the same in every lane.
template <class Real>
Real splat(double v) {
    if constexpr (std::is_same_v<Real, double>)
        return v;
    else
        return Real{v, v};
}

// std::max(a, b): b where a < b, else a.
double larger(double a, double b) { return std::max(a, b); }
DoubleLanes larger(DoubleLanes a, DoubleLanes b) { return a < b ? b : a; }

double magnitude(double v) { return std::abs(v); }
DoubleLanes magnitude(DoubleLanes v) {
    return reinterpret_cast<DoubleLanes>(reinterpret_cast<LongLanes>(v) & std::numeric_limits<int64_t>::max());
}

double root(double v) { return std::sqrt(v); }
DoubleLanes root(DoubleLanes v) { return squareRoots(v); }

// A negative variance, or one that is not a number, counts as none.
double orZero(double v) { return v > 0 ? v : 0.0; }
DoubleLanes orZero(DoubleLanes v) { return v > 0 ? v : DoubleLanes{}; }

template <class Real>
struct Window {
    Real center;
    Real limit;
};

// The two windows, for one position or a pair of lanes; count is n.
template <class Real>
Window<Real> classicWindow(Real sum, Real squares, Real low, Real high, Real count) {
    const Real m = count - 2;
    const Real center = (sum - low - high) / m;
    const Real variance = orZero((squares - low * low - high * high - center * center * m) / (m - 1));
    const Real limit =
        larger(larger(classicSigmas * root(variance), relativeFloor * magnitude(center)), splat<Real>(absoluteFloor));
    return {center, limit};
}

// low and high hold the three lowest ascending and the three highest descending.
template <class Real>
Window<Real> robustWindow(Real sum, Real squares, const Real (&low)[3], const Real (&high)[3], Real count, Real noise,
                          Real background) {
    const Real n = count;
    const Real trimmed = sum - low[0] - low[1] - high[0] - high[1];
    const Real center = trimmed / (n - 4);
    const Real winsorised = trimmed + 2 * (low[2] + high[2]);
    const Real winsorisedSquares = squares - low[0] * low[0] - low[1] * low[1] - high[0] * high[0] - high[1] * high[1] +
                                   2 * (low[2] * low[2] + high[2] * high[2]);
    const Real variance = orZero((winsorisedSquares - winsorised * winsorised / n) / (n - 1));
    const Real sigma = root(variance * n / (n - 4));
    const Real limit = larger(
        larger(larger(robustSigmas * larger(noise, sigma), signalShare * larger(center - background, splat<Real>(0.0))),
               relativeFloor * magnitude(center)),
        splat<Real>(absoluteFloor));
    return {center, limit};
}

}  // namespace

StackClipping StackClipping::classic(double sum, double squares, float low, float high, int64_t count) {
    const auto window = classicWindow<double>(sum, squares, low, high, static_cast<double>(count));
    return {window.center, window.limit};
}

StackClipping StackClipping::robust(double sum, double squares, std::span<const float> low, std::span<const float> high,
                                    int64_t count, double noise, double background) {
    const double lows[3] = {low[0], low[1], low[2]};
    const double highs[3] = {high[0], high[1], high[2]};
    const auto window = robustWindow<double>(sum, squares, lows, highs, static_cast<double>(count), noise, background);
    return {window.center, window.limit};
}

StackClipping::Pair StackClipping::classic(DoubleLanes sum, DoubleLanes squares, DoubleLanes low, DoubleLanes high,
                                           DoubleLanes count) {
    const auto window = classicWindow<DoubleLanes>(sum, squares, low, high, count);
    return {window.center, window.limit};
}

StackClipping::Pair StackClipping::robust(DoubleLanes sum, DoubleLanes squares, const DoubleLanes (&low)[3],
                                          const DoubleLanes (&high)[3], DoubleLanes count, double noise,
                                          DoubleLanes background) {
    const auto window =
        robustWindow<DoubleLanes>(sum, squares, low, high, count, splat<DoubleLanes>(noise), background);
    return {window.center, window.limit};
}

std::vector<int64_t> StackRejection::locations(int64_t width, int64_t height) {
    constexpr int64_t cells = 32;
    std::vector<int64_t> indices;
    indices.reserve(cells * cells);
    for (int64_t i = 0; i < cells; ++i) {
        const int64_t y = (2 * i + 1) * height / (2 * cells);
        for (int64_t j = 1; j < 2 * cells; j += 2) indices.push_back(y * width + j * width / (2 * cells));
    }
    return indices;
}

std::vector<double> StackRejection::measureBackground(const FITS& image, std::span<const int64_t> locations) {
    std::vector<double> background;
    std::vector<float> values;
    for (int64_t c = 0; c < image.channels; ++c) {
        values.clear();
        for (const int64_t location : locations) {
            const int64_t i = c * image.plane() + location;
            if (PixelQuality::isUsable(image.qualityAt(i))) values.push_back(image.pixels[static_cast<size_t>(i)]);
        }
        std::ranges::sort(values);
        background.push_back(quantile(values, 0.5));
    }
    return background;
}

int64_t integrationChunk(int64_t files, int64_t samples) {
    int64_t chunk = files <= smallGroup ? smallGroupChunk : std::max<int64_t>(1, chunkValues / files);
    if (chunk >= StackCacheFile::blockSamples)
        chunk = chunk / StackCacheFile::blockSamples * StackCacheFile::blockSamples;
    return std::min(chunk, samples);
}

namespace {

constexpr int64_t tileLength = 256;
constexpr int64_t lanes = 4;  // positions of a group, taken through the files together

// The figures of a tile's positions that its groups leave behind.
struct Tile {
    int32_t count[tileLength];  // usable values
    uint8_t excluded[tileLength];
    uint8_t kept[tileLength];
    double dropped[tileLength];     // by the robust window, whole counts
    double background[tileLength];  // of the position's channel, for the robust window
};

DoubleLanes masked(DoubleLanes v, LongLanes mask) {
    return reinterpret_cast<DoubleLanes>(reinterpret_cast<LongLanes>(v) & mask);
}

// std::min and std::max of floats, lane by lane: b < a ? b : a and a < b ? b : a.
FloatLanes smaller(FloatLanes a, FloatLanes b) { return lesserLanes(b, a); }
FloatLanes larger(FloatLanes a, FloatLanes b) { return greaterLanes(b, a); }

// -1 in the lanes of four flag bytes that leave their values usable, else 0.
IntLanes usableLanes(const uint8_t* flags) {
    using Chars = int8_t __attribute__((vector_size(16)));
    using Shorts = int16_t __attribute__((vector_size(16)));
    int32_t four;
    std::memcpy(&four, flags, sizeof(four));
    const auto bytes = reinterpret_cast<Chars>(IntLanes{four, 0, 0, 0});
    const Chars usable = (bytes & PixelQuality::unusable) == 0;
    // Each byte's mask doubled into a pair, each pair doubled into a lane.
    const auto pairs = reinterpret_cast<Shorts>(
        __builtin_shufflevector(usable, usable, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
    return reinterpret_cast<IntLanes>(__builtin_shufflevector(pairs, pairs, 0, 0, 1, 1, 2, 2, 3, 3));
}

// Four lanes as two pairs of doubles, lanes 0 and 1 first.
using Pairs = std::array<DoubleLanes, 2>;
using MaskPairs = std::array<LongLanes, 2>;
using Quad = double __attribute__((vector_size(32)));

Pairs widen(FloatLanes v) {
    const auto quad = __builtin_convertvector(v, Quad);
    return {__builtin_shufflevector(quad, quad, 0, 1), __builtin_shufflevector(quad, quad, 2, 3)};
}
Pairs widen(IntLanes v) {
    const auto quad = __builtin_convertvector(v, Quad);
    return {__builtin_shufflevector(quad, quad, 0, 1), __builtin_shufflevector(quad, quad, 2, 3)};
}
FloatLanes narrow(Pairs v) {
    return __builtin_convertvector(__builtin_shufflevector(v[0], v[1], 0, 1, 2, 3), FloatLanes);
}
MaskPairs widenMask(IntLanes mask) {
    return {reinterpret_cast<LongLanes>(__builtin_shufflevector(mask, mask, 0, 0, 1, 1)),
            reinterpret_cast<LongLanes>(__builtin_shufflevector(mask, mask, 2, 2, 3, 3))};
}

// The running figures of a group's lanes over the files.
struct Figures {
    IntLanes count;
    Pairs sum;
    Pairs squares;
    FloatLanes lowest;
    FloatLanes highest;
    FloatLanes low[3];   // the three lowest, ascending, with robust rejection
    FloatLanes high[3];  // the three highest, descending
    // With weights, the windowed mean's sums should every value be kept.
    Pairs weightedSum;
    Pairs weights;
};

// The windowed mean's sums of a pair of lanes.
struct WindowSums {
    DoubleLanes numerator;
    DoubleLanes denominator;
    DoubleLanes kept;  // values
};

// One worker's buffers: the usable values of one position and their
// files, and the quality bytes of one block of every file.
struct Scratch {
    std::vector<float> values;
    std::vector<int32_t> files;
    std::vector<uint8_t> quality;
};

class Integrator {
public:
    explicit Integrator(const StackIntegrationInput& input)
        : input_(input),
          fileCount_(static_cast<int64_t>(input.files.size())),
          total_(input.plane * input.channels),
          weighted_(std::ranges::any_of(input.weights, [](double w) { return w != 1.0; })) {
        for (const double w : input.weights) weightTotal_ += w;
    }

    StackIntegration run() {
        openFiles();
        result_.pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(total_));
        result_.quality = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(total_));
        pixels_ = result_.pixels.mutableSpan().data();
        quality_ = result_.quality.mutableSpan().data();

        // Whole chunks go to the workers, those between two reports of
        // progress side by side, each on its own slot of scratch and
        // counters: no sample depends on which worker takes which chunk.
        const int64_t chunk = integrationChunk(fileCount_, total_);
        const int64_t chunks = (total_ + chunk - 1) / chunk;
        const bool parallel = total_ >= parallelSamples;
        counters_.assign(static_cast<size_t>(progressChunks * input_.channels), 0);
        scratch_.resize(static_cast<size_t>(progressChunks));
        for (auto& s : scratch_) {
            s.values.resize(static_cast<size_t>(fileCount_));
            s.files.resize(static_cast<size_t>(fileCount_));
        }
        // Progress after the first chunk, then after every 32 more and the last.
        for (int64_t first = 0; first < chunks;) {
            const int64_t last = std::min(chunks, first == 0 ? 1 : first + progressChunks);
            const auto body = [&](Range range) {
                for (const auto c : range) {
                    checkCancellation();
                    const int64_t start = c * chunk;
                    integrate(start, std::min(total_, start + chunk), c - first);
                }
            };
            if (parallel)
                parallelFor(last - first,
                            [&](Range range) {
                                body({first + range.start, first + range.stop});
                            },
                            {.grain = 1});
            else
                body({first, last});
            if (input_.progress)
                input_.progress(static_cast<double>(std::min(total_, last * chunk)) / static_cast<double>(total_));
            first = last;
        }

        for (const auto& map : maps_) map->checkIntact();
        result_.rejected.assign(static_cast<size_t>(input_.channels), 0);
        for (int64_t w = 0; w < progressChunks; ++w)
            for (int64_t c = 0; c < input_.channels; ++c)
                result_.rejected[static_cast<size_t>(c)] += counters_[static_cast<size_t>(w * input_.channels + c)];
        return std::move(result_);
    }

private:
    void openFiles() {
        maps_.reserve(input_.files.size());
        for (const auto& file : input_.files) maps_.push_back(std::make_unique<MappedStackCache>(file));
        samples_.reserve(maps_.size());
        for (const auto& map : maps_) samples_.push_back(map->samples());
    }

    // Positions [start, stop) on a slot of scratch and counters of their
    // own, block by block: a block whose flags are one usable value in every
    // file needs no look at them.
    void integrate(int64_t start, int64_t stop, int64_t slot) {
        auto& scratch = scratch_[static_cast<size_t>(slot)];
        int64_t* rejected = counters_.data() + slot * input_.channels;
        for (int64_t s = start; s < stop;) {
            const int64_t block = s / StackCacheFile::blockSamples;
            const int64_t until = std::min(stop, (block + 1) * StackCacheFile::blockSamples);
            uint8_t flags = 0;
            bool uniform = true;
            for (const auto& map : maps_) {
                uint8_t value;
                if (!map->uniform(block, block + 1, value) || !PixelQuality::isUsable(value)) {
                    uniform = false;
                    break;
                }
                flags |= value;
            }
            if (!uniform) {
                const int64_t length = until - s;
                scratch.quality.resize(static_cast<size_t>(fileCount_ * length));
                for (int64_t f = 0; f < fileCount_; ++f)
                    maps_[static_cast<size_t>(f)]->quality(
                        s, std::span(scratch.quality)
                               .subspan(static_cast<size_t>(f * length), static_cast<size_t>(length)));
            }
            dispatch(s, until, uniform ? nullptr : scratch.quality.data(), flags, rejected, scratch);
            s = until;
        }
    }

    void dispatch(int64_t start, int64_t stop, const uint8_t* quality, uint8_t flags, int64_t* rejected,
                  Scratch& scratch) {
        const bool robust = input_.rejection.has_value();
        int64_t s = start;
        // Whole tiles, aligned to tiles, go together; the rest one by one.
        for (; s < stop && s % tileLength != 0; ++s) one(s, start, stop - start, quality, flags, rejected, scratch);
        for (; s + tileLength <= stop; s += tileLength) {
            if (weighted_) {
                if (robust)
                    tile<true, true>(s, start, stop - start, quality, flags, rejected, scratch);
                else
                    tile<true, false>(s, start, stop - start, quality, flags, rejected, scratch);
            } else if (robust) {
                tile<false, true>(s, start, stop - start, quality, flags, rejected, scratch);
            } else {
                tile<false, false>(s, start, stop - start, quality, flags, rejected, scratch);
            }
        }
        for (; s < stop; ++s) one(s, start, stop - start, quality, flags, rejected, scratch);
    }

    void one(int64_t s, int64_t start, int64_t stride, const uint8_t* quality, uint8_t flags, int64_t* rejected,
             Scratch& scratch) {
        const bool robust = input_.rejection.has_value();
        if (weighted_) {
            if (robust) return position<true, true>(s, start, stride, quality, flags, rejected, scratch);
            return position<true, false>(s, start, stride, quality, flags, rejected, scratch);
        }
        if (robust) return position<false, true>(s, start, stride, quality, flags, rejected, scratch);
        position<false, false>(s, start, stride, quality, flags, rejected, scratch);
    }

    // The flags of a tile's values, all of them in kept; whether any is unusable.
    bool gatherFlags(Tile& __restrict t, const uint8_t* __restrict quality, int64_t stride) const {
        std::memset(t.kept, 0, sizeof(t.kept));
        for (int64_t f = 0; f < fileCount_; ++f) {
            const uint8_t* __restrict flags = quality + f * stride;
            for (int64_t j = 0; j < tileLength; ++j) t.kept[j] |= flags[j];
        }
        uint8_t all = 0;
        for (const uint8_t k : t.kept) all |= k;
        return !PixelQuality::isUsable(all);
    }

    // The flags of a tile's values with some unusable: those of unusable
    // values, and those of usable ones.
    void splitFlags(Tile& __restrict t, const uint8_t* __restrict quality, int64_t stride) const {
        std::memset(t.excluded, 0, sizeof(t.excluded));
        std::memset(t.kept, 0, sizeof(t.kept));
        for (int64_t f = 0; f < fileCount_; ++f) {
            const uint8_t* __restrict flags = quality + f * stride;
            for (int64_t j = 0; j < tileLength; ++j) {
                const uint8_t q = flags[j];
                const auto unusable = static_cast<uint8_t>(PixelQuality::isUsable(q) ? 0 : 0xFF);
                t.excluded[j] |= q & unusable;
                t.kept[j] |= q & ~unusable;
            }
        }
    }

    // A group's figures, file after file, each lane by the steps position()
    // takes for its value; an unusable value counts as none.
    template <bool Weighted, bool Robust, bool Flagged>
    Figures accumulate(int64_t s, const uint8_t* quality, int64_t stride) const {
        const FloatLanes up = {infinity, infinity, infinity, infinity};
        const FloatLanes down = -up;
        Figures g{.count = {},
                  .sum = {},
                  .squares = {},
                  .lowest = up,
                  .highest = down,
                  .low = {up, up, up},
                  .high = {down, down, down},
                  .weightedSum = {},
                  .weights = {}};
        for (int64_t f = 0; f < fileCount_; ++f) {
            const FloatLanes v = loadLanes(samples_[static_cast<size_t>(f)] + s);
            Pairs wide = widen(v);
            FloatLanes low = v;
            FloatLanes high = v;
            MaskPairs mask = {LongLanes{-1, -1}, LongLanes{-1, -1}};
            if constexpr (Flagged) {
                const IntLanes usable = usableLanes(quality + f * stride);
                g.count -= usable;  // a mask of -1 counts one
                mask = widenMask(usable);
                wide = {masked(wide[0], mask[0]), masked(wide[1], mask[1])};
                low = select(usable, v, up);
                high = select(usable, v, down);
            }
            g.sum[0] += wide[0];
            g.sum[1] += wide[1];
            g.squares[0] += wide[0] * wide[0];
            g.squares[1] += wide[1] * wide[1];
            if constexpr (Weighted) {
                const double w = input_.weights[static_cast<size_t>(f)];
                const DoubleLanes weight = {w, w};
                g.weightedSum[0] += weight * wide[0];
                g.weightedSum[1] += weight * wide[1];
                if constexpr (Flagged) {
                    g.weights[0] += masked(weight, mask[0]);
                    g.weights[1] += masked(weight, mask[1]);
                }
            }
            if constexpr (Robust) {
                // The value passes down each list, taking its place and
                // carrying the displaced one further. The first of the
                // three lowest is the lowest, which takes the same steps.
                const FloatLanes c0 = larger(g.lowest, low);
                const FloatLanes c1 = larger(g.low[1], c0);
                g.low[1] = smaller(g.low[1], c0);
                g.low[2] = smaller(g.low[2], c1);
                const FloatLanes d0 = smaller(g.high[0], high);
                const FloatLanes d1 = smaller(g.high[1], d0);
                g.high[0] = larger(g.high[0], high);
                g.high[1] = larger(g.high[1], d0);
                g.high[2] = larger(g.high[2], d1);
            }
            g.lowest = smaller(g.lowest, low);
            // position() keeps the last of equal highest values, this the
            // first: they differ only in the sign of a zero, which none of
            // the steps that take the highest can see (a sum is never -0).
            g.highest = larger(g.highest, high);
        }
        g.low[0] = g.lowest;
        if constexpr (Weighted && !Flagged)
            g.weights = {DoubleLanes{weightTotal_, weightTotal_}, DoubleLanes{weightTotal_, weightTotal_}};
        return g;
    }

    // The sums of a pair of lanes' values inside their windows, file after
    // file; lane is 0 for the group's first pair, 2 for its second.
    template <bool Weighted, bool Flagged, int lane>
    WindowSums windowSums(int64_t s, const uint8_t* quality, int64_t stride, const Window<DoubleLanes>& window) const {
        const DoubleLanes one = {1, 1};
        WindowSums sums{};
        for (int64_t f = 0; f < fileCount_; ++f) {
            const DoubleLanes v = widen(loadLanes(samples_[static_cast<size_t>(f)] + s))[lane / 2];
            LongLanes keep = magnitude(v - window.center) <= window.limit;
            if constexpr (Flagged) keep &= widenMask(usableLanes(quality + f * stride))[lane / 2];
            const double w = Weighted ? input_.weights[static_cast<size_t>(f)] : 1.0;
            const DoubleLanes weight = {w, w};
            sums.numerator += weight * masked(v, keep);
            sums.denominator += masked(weight, keep);
            if constexpr (Weighted) sums.kept += masked(one, keep);
        }
        if constexpr (!Weighted) sums.kept = sums.denominator;
        return sums;
    }

    // The pixels of a pair of lanes of a group, its lanes 0 and 1 or 2 and
    // 3; their dropped values into t.
    template <bool Weighted, bool Robust, bool Flagged, bool Full, int lane>
    DoubleLanes estimate(const Figures& g, Tile& t, int64_t s, int64_t j, const uint8_t* quality,
                         int64_t stride) const {
        constexpr int h = lane / 2;
        const auto files = static_cast<double>(fileCount_);
        const DoubleLanes count = Flagged ? widen(g.count)[h] : DoubleLanes{files, files};
        const DoubleLanes sum = g.sum[h];
        const DoubleLanes lowest = widen(g.lowest)[h];
        const DoubleLanes highest = widen(g.highest)[h];

        DoubleLanes estimate = {};
        DoubleLanes dropped = {};
        const LongLanes windowed = Full ? LongLanes{-1, -1} : count >= 5;
        if (!Full) {
            // Without a window, the mean of two values or fewer, or of the
            // middle ones of three and four.
            const LongLanes few = count <= 2;
            estimate = select(few, sum, sum - lowest - highest) / select(few, count, count - 2);
        }
        if (Full || windowed[0] | windowed[1]) {
            // A lane without a window goes through its steps as five values.
            const DoubleLanes n = Full ? count : select(windowed, count, DoubleLanes{5, 5});
            Window<DoubleLanes> window;
            if constexpr (Robust) {
                DoubleLanes low[3];
                DoubleLanes high[3];
                for (int r = 0; r < 3; ++r) {
                    low[r] = widen(g.low[r])[h];
                    high[r] = widen(g.high[r])[h];
                }
                const double noise = input_.rejection->noise;
                DoubleLanes background;
                std::memcpy(&background, t.background + j + lane, sizeof(background));
                window =
                    robustWindow<DoubleLanes>(sum, g.squares[h], low, high, n, DoubleLanes{noise, noise}, background);
            } else {
                window = classicWindow<DoubleLanes>(sum, g.squares[h], lowest, highest, n);
            }

            // Each value lies between the lowest and the highest, and the
            // distance to the centre grows on either side of it: when both
            // are inside, every value is kept, and the windowed sums are
            // those of the first pass, taken in the same order.
            const LongLanes inside = (magnitude(lowest - window.center) <= window.limit) &
                                     (magnitude(highest - window.center) <= window.limit);
            const LongLanes outliers = windowed & ~inside;
            DoubleLanes mean;
            if (outliers[0] | outliers[1]) {
                const WindowSums sums = windowSums<Weighted, Flagged, lane>(s, quality, stride, window);
                dropped = masked(count - sums.kept, windowed);
                mean = select(sums.denominator > 0, sums.numerator / sums.denominator, window.center);
            } else if constexpr (Weighted) {
                mean = select(g.weights[h] > 0, g.weightedSum[h] / g.weights[h], window.center);
            } else {
                mean = sum / count;  // a window holds five values or more
            }
            estimate = Full ? mean : select(windowed, mean, estimate);
        }
        if constexpr (Robust) std::memcpy(t.dropped + j + lane, &dropped, sizeof(dropped));
        return estimate;
    }

    // Four positions of a tile: their pixels, and their counts for the rest.
    template <bool Weighted, bool Robust, bool Flagged, bool Full>
    void group(Tile& t, int64_t s, int64_t j, const uint8_t* quality, int64_t stride) const {
        const Figures g = accumulate<Weighted, Robust, Flagged>(s, quality, stride);
        if constexpr (Flagged) std::memcpy(t.count + j, &g.count, sizeof(g.count));
        const FloatLanes pixels = narrow({estimate<Weighted, Robust, Flagged, Full, 0>(g, t, s, j, quality, stride),
                                          estimate<Weighted, Robust, Flagged, Full, 2>(g, t, s, j, quality, stride)});
        std::memcpy(pixels_ + s, &pixels, sizeof(pixels));
    }

    // A tile of positions aligned to tiles, four lanes at a time: each lane
    // takes its values in file order, as position() does, and is left to
    // position() when it has few usable values or none.
    template <bool Weighted, bool Robust>
    void tile(int64_t first, int64_t start, int64_t stride, const uint8_t* quality, uint8_t uniformFlags,
              int64_t* rejected, Scratch& scratch) {
        Tile t;
        const uint8_t* flags = quality ? quality + (first - start) : nullptr;
        std::memset(t.excluded, 0, sizeof(t.excluded));
        if (!flags)
            std::memset(t.kept, uniformFlags, sizeof(t.kept));
        else if (gatherFlags(t, flags, stride))
            splitFlags(t, flags, stride);
        else
            flags = nullptr;  // every value usable: no need to look at them either
        if constexpr (Robust) {
            const auto& background = input_.rejection->background;
            forChannels(
                first, [&](int64_t j, int64_t channel) { t.background[j] = background[static_cast<size_t>(channel)]; });
        }

        // With every value usable, every lane has all files' values.
        const bool full = !flags && fileCount_ >= 5;
        for (int64_t j = 0; j < tileLength; j += lanes) {
            if (flags)
                group<Weighted, Robust, true, false>(t, first + j, j, flags + j, stride);
            else if (full)
                group<Weighted, Robust, false, true>(t, first + j, j, nullptr, stride);
            else
                group<Weighted, Robust, false, false>(t, first + j, j, nullptr, stride);
        }

        writeFlags(t, pixels_ + first, quality_ + first);
        if constexpr (Robust)
            forChannels(first,
                        [&](int64_t j, int64_t channel) { rejected[channel] += static_cast<int64_t>(t.dropped[j]); });

        if (full) return;
        for (int64_t j = 0; j < tileLength; ++j) {
            const int64_t n = flags ? t.count[j] : fileCount_;
            const bool alone = n == 0 || (n >= 3 && n <= 4 && input_.noiseModel) || (Weighted && n >= 2 && n <= 4);
            if (alone) position<Weighted, Robust>(first + j, start, stride, quality, uniformFlags, rejected, scratch);
        }
    }

    // The flags of a tile's pixels: PixelQuality::sample() of the kept
    // flags, lane by lane.
    static void writeFlags(const Tile& __restrict t, const float* __restrict pixels, uint8_t* __restrict quality) {
        for (int64_t j = 0; j < tileLength; ++j) {
            uint32_t bits;
            std::memcpy(&bits, pixels + j, sizeof(bits));
            const uint8_t saturated = t.excluded[j] & PixelQuality::saturated ? PixelQuality::rejectedSaturation : 0;
            const uint8_t kept = t.kept[j] | saturated;
            const bool invalid = PixelQuality::isUsable(kept) && !finiteBits(bits);
            quality[j] = kept | (invalid ? PixelQuality::invalid : 0);
        }
    }

    // Calls visit(j, channel) for the lanes of the tile at first in order.
    template <class Visit>
    void forChannels(int64_t first, Visit visit) const {
        int64_t channel = first / input_.plane;
        int64_t next = (channel + 1) * input_.plane;
        for (int64_t j = 0; j < tileLength; ++j) {
            if (first + j == next) {
                ++channel;
                next += input_.plane;
            }
            visit(j, channel);
        }
    }

    // One position by the rules themselves: the positions the tiles leave,
    // with few usable values or none.
    template <bool Weighted, bool Robust>
    void position(int64_t s, int64_t start, int64_t stride, const uint8_t* quality, uint8_t uniformFlags,
                  int64_t* rejected, Scratch& scratch) {
        float* values = scratch.values.data();
        int32_t* files = scratch.files.data();
        const double* weights = input_.weights.data();
        {
            const int64_t channel = s / input_.plane;
            int64_t n = 0;
            double sum = 0;
            double squares = 0;
            float lowest = infinity;
            float highest = -infinity;
            int64_t lowestAt = -1;
            int64_t highestAt = -1;
            float low[3] = {infinity, infinity, infinity};
            float high[3] = {-infinity, -infinity, -infinity};
            uint8_t excluded = 0;
            uint8_t kept = quality ? 0 : uniformFlags;
            for (int64_t f = 0; f < fileCount_; ++f) {
                const float x = samples_[static_cast<size_t>(f)][s];
                if (quality) {
                    const uint8_t q = quality[f * stride + (s - start)];
                    if (!PixelQuality::isUsable(q)) {
                        excluded |= q;
                        continue;
                    }
                    kept |= q;
                }
                values[n] = x;
                files[n] = static_cast<int32_t>(f);
                sum += x;
                squares += static_cast<double>(x) * x;
                // The lowest keeps its first occurrence, the highest its last.
                if (lowestAt < 0 || x < lowest) {
                    lowest = x;
                    lowestAt = n;
                }
                if (highestAt < 0 || x >= highest) {
                    highest = x;
                    highestAt = n;
                }
                if constexpr (Robust) {
                    float carried = x;
                    for (float& slot : low) {
                        const float smaller = std::min(slot, carried);
                        carried = std::max(slot, carried);
                        slot = smaller;
                    }
                    carried = x;
                    for (float& slot : high) {
                        const float larger = std::max(slot, carried);
                        carried = std::min(slot, carried);
                        slot = larger;
                    }
                }
                ++n;
            }

            if (n == 0) {
                writeUnusable(s, start, stride, quality, excluded);
                return;
            }

            double estimate = 0;  // set by every branch below, or by the window
            std::optional<StackClipping> window;
            if ((n == 3 || n == 4) && input_.noiseModel) {
                const double center =
                    n == 3 ? static_cast<double>(std::max(std::min(values[0], values[1]),
                                                          std::min(values[2], std::max(values[0], values[1]))))
                           : (sum - lowest - highest) * 0.5;
                const auto& model = *input_.noiseModel;
                const double background = model.background[static_cast<size_t>(channel)];
                window = StackClipping{
                    center, std::max({robustSigmas * model.noise, signalShare * std::max(center - background, 0.0),
                                      relativeFloor * std::abs(center), absoluteFloor})};
            } else if (n <= 2 && (!Weighted || n == 1)) {
                estimate = sum / static_cast<double>(n);
            } else if (n <= 4 && !Weighted) {
                estimate = (sum - lowest - highest) / static_cast<double>(n - 2);
            } else if (n <= 4) {
                double numerator = 0;
                double denominator = 0;
                for (int64_t i = 0; i < n; ++i) {
                    if (n >= 3 && (i == lowestAt || i == highestAt)) continue;
                    const double w = weights[files[i]];
                    numerator += w * values[i];
                    denominator += w;
                }
                estimate = numerator / denominator;
            } else if constexpr (Robust) {
                const auto& model = *input_.rejection;
                window = StackClipping::robust(sum, squares, low, high, n, model.noise,
                                               model.background[static_cast<size_t>(channel)]);
            } else {
                window = StackClipping::classic(sum, squares, lowest, highest, n);
            }

            if (window) {
                double numerator = 0;
                double denominator = 0;
                int64_t dropped = 0;
                for (int64_t i = 0; i < n; ++i) {
                    if (std::abs(values[i] - window->center) <= window->limit) {
                        const double w = Weighted ? weights[files[i]] : 1.0;
                        numerator += w * values[i];
                        denominator += w;
                    } else {
                        ++dropped;
                    }
                }
                if constexpr (Robust) rejected[channel] += dropped;
                estimate = denominator > 0 ? numerator / denominator : window->center;
            }

            const auto pixel = static_cast<float>(estimate);
            if (excluded & PixelQuality::saturated) kept |= PixelQuality::rejectedSaturation;
            pixels_[s] = pixel;
            quality_[s] = PixelQuality::sample(pixel, kept);
        }
    }

    // No light has a usable value here: a clipped star keeps the mean of its
    // saturated values, anything else stays without data.
    void writeUnusable(int64_t s, int64_t start, int64_t stride, const uint8_t* quality, uint8_t excluded) {
        float pixel = quietNaN;
        if (excluded & PixelQuality::saturated) {
            double sum = 0;
            int64_t count = 0;
            for (int64_t f = 0; f < fileCount_; ++f) {
                const float x = samples_[static_cast<size_t>(f)][s];
                if ((quality[f * stride + (s - start)] & PixelQuality::saturated) && std::isfinite(x)) {
                    sum += x;
                    ++count;
                }
            }
            if (count > 0) pixel = static_cast<float>(sum / static_cast<double>(count));
        }
        pixels_[s] = pixel;
        quality_[s] = excluded;
    }

    const StackIntegrationInput& input_;
    int64_t fileCount_;
    int64_t total_;
    bool weighted_;
    double weightTotal_ = 0;  // of every file, in their order
    std::vector<std::unique_ptr<MappedStackCache>> maps_;
    std::vector<const float*> samples_;
    std::vector<int64_t> counters_;
    std::vector<Scratch> scratch_;
    StackIntegration result_;
    float* pixels_ = nullptr;
    uint8_t* quality_ = nullptr;
};

}  // namespace

StackIntegration integrateStack(const StackIntegrationInput& input) { return Integrator(input).run(); }

}  // namespace tarvo

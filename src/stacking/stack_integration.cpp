#include "stacking/stack_integration.h"

#include "platform/cancellation.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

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

double square(double v) { return v * v; }

}  // namespace

StackClipping StackClipping::classic(double sum, double squares, float low, float high, int64_t count) {
    const auto m = static_cast<double>(count - 2);
    const double lo = low;
    const double hi = high;
    const double center = (sum - lo - hi) / m;
    double variance = (squares - lo * lo - hi * hi - center * center * m) / (m - 1);
    if (!(variance > 0)) variance = 0;
    const double limit =
        std::max({classicSigmas * std::sqrt(variance), relativeFloor * std::abs(center), absoluteFloor});
    return {center, limit};
}

StackClipping StackClipping::robust(double sum, double squares, std::span<const float> low, std::span<const float> high,
                                    int64_t count, double noise, double background) {
    const auto n = static_cast<double>(count);
    const double lo0 = low[0], lo1 = low[1], lo2 = low[2];
    const double hi0 = high[0], hi1 = high[1], hi2 = high[2];
    const double trimmed = sum - lo0 - lo1 - hi0 - hi1;
    const double center = trimmed / (n - 4);
    const double winsorised = trimmed + 2 * (lo2 + hi2);
    const double winsorisedSquares =
        squares - square(lo0) - square(lo1) - square(hi0) - square(hi1) + 2 * (square(lo2) + square(hi2));
    double variance = (winsorisedSquares - winsorised * winsorised / n) / (n - 1);
    if (!(variance > 0)) variance = 0;
    const double sigma = std::sqrt(variance * n / (n - 4));
    const double limit =
        std::max({robustSigmas * std::max(noise, sigma), signalShare * std::max(center - background, 0.0),
                  relativeFloor * std::abs(center), absoluteFloor});
    return {center, limit};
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

// The running figures of a tile of positions, one lane per position.
struct Tile {
    int32_t count[tileLength];
    double sum[tileLength];
    double squares[tileLength];
    float lowest[tileLength];
    float highest[tileLength];
    float low[3][tileLength];   // the three lowest, ascending
    float high[3][tileLength];  // the three highest, descending
    uint8_t excluded[tileLength];
    uint8_t kept[tileLength];
    bool alone[tileLength];  // left to position()
    bool windowed[tileLength];
    double estimate[tileLength];
    double center[tileLength];
    double limit[tileLength];
    double numerator[tileLength];  // of the windowed mean
    double denominator[tileLength];
    double dropped[tileLength];  // whole counts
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
          weighted_(std::ranges::any_of(input.weights, [](double w) { return w != 1.0; })) {}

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

    // The lanes' figures over one file, four lanes at a time, in vector
    // types so that the selects of unusable values stay free of branches.
    // Each lane takes the same steps as position() does for its value.
    template <bool Robust, bool Flagged>
    static void accumulate(Tile& __restrict t, const float* __restrict x, const uint8_t* __restrict q) {
        using Floats = float __attribute__((vector_size(16)));
        using Ints = int32_t __attribute__((vector_size(16)));
        using Pair = float __attribute__((vector_size(8)));
        using PairMask = int32_t __attribute__((vector_size(8)));
        using Doubles = double __attribute__((vector_size(16)));
        using Masks = int64_t __attribute__((vector_size(16)));
        const auto select = [](Ints mask, Floats a, Floats b) {
            return reinterpret_cast<Floats>((reinterpret_cast<Ints>(a) & mask) | (reinterpret_cast<Ints>(b) & ~mask));
        };
        const auto smaller = [&](Floats a, Floats b) { return select(b < a, b, a); };  // std::min(a, b)
        const auto larger = [&](Floats a, Floats b) { return select(a < b, b, a); };   // std::max(a, b)
        const Floats up = {infinity, infinity, infinity, infinity};
        const Floats down = -up;
        for (int64_t j = 0; j < tileLength; j += 4) {
            Floats v;
            std::memcpy(&v, x + j, sizeof(v));
            Ints usable = {-1, -1, -1, -1};
            if constexpr (Flagged) {
                const Ints flags = {q[j], q[j + 1], q[j + 2], q[j + 3]};
                usable = (flags & PixelQuality::unusable) == 0;
                for (int i = 0; i < 4; ++i) {
                    t.excluded[j + i] |= static_cast<uint8_t>(flags[i] & ~usable[i]);
                    t.kept[j + i] |= static_cast<uint8_t>(flags[i] & usable[i]);
                }
            }
            Ints count;
            std::memcpy(&count, t.count + j, sizeof(count));
            count -= usable;  // a mask of -1 counts one
            std::memcpy(t.count + j, &count, sizeof(count));

            for (int half = 0; half < 2; ++half) {
                const Pair pair = {v[2 * half], v[2 * half + 1]};
                const PairMask pairUsable = {usable[2 * half], usable[2 * half + 1]};
                const Masks mask = __builtin_convertvector(pairUsable, Masks);
                const Doubles wide = __builtin_convertvector(pair, Doubles);
                Doubles sum, squares;
                std::memcpy(&sum, t.sum + j + 2 * half, sizeof(sum));
                std::memcpy(&squares, t.squares + j + 2 * half, sizeof(squares));
                sum += reinterpret_cast<Doubles>(reinterpret_cast<Masks>(wide) & mask);
                squares += reinterpret_cast<Doubles>(reinterpret_cast<Masks>(wide * wide) & mask);
                std::memcpy(t.sum + j + 2 * half, &sum, sizeof(sum));
                std::memcpy(t.squares + j + 2 * half, &squares, sizeof(squares));
            }

            const Floats low = select(usable, v, up);
            const Floats high = select(usable, v, down);
            Floats lowest, highest;
            std::memcpy(&lowest, t.lowest + j, sizeof(lowest));
            std::memcpy(&highest, t.highest + j, sizeof(highest));
            lowest = select(low < lowest, low, lowest);
            highest = select(high >= highest, high, highest);
            std::memcpy(t.lowest + j, &lowest, sizeof(lowest));
            std::memcpy(t.highest + j, &highest, sizeof(highest));

            if constexpr (Robust) {
                // The value passes down each list, taking its place and
                // carrying the displaced one further.
                Floats l0, l1, l2, h0, h1, h2;
                std::memcpy(&l0, t.low[0] + j, sizeof(l0));
                std::memcpy(&l1, t.low[1] + j, sizeof(l1));
                std::memcpy(&l2, t.low[2] + j, sizeof(l2));
                const Floats c0 = larger(l0, low);
                const Floats c1 = larger(l1, c0);
                l0 = smaller(l0, low);
                l1 = smaller(l1, c0);
                l2 = smaller(l2, c1);
                std::memcpy(t.low[0] + j, &l0, sizeof(l0));
                std::memcpy(t.low[1] + j, &l1, sizeof(l1));
                std::memcpy(t.low[2] + j, &l2, sizeof(l2));
                std::memcpy(&h0, t.high[0] + j, sizeof(h0));
                std::memcpy(&h1, t.high[1] + j, sizeof(h1));
                std::memcpy(&h2, t.high[2] + j, sizeof(h2));
                const Floats d0 = smaller(h0, high);
                const Floats d1 = smaller(h1, d0);
                h0 = larger(h0, high);
                h1 = larger(h1, d0);
                h2 = larger(h2, d1);
                std::memcpy(t.high[0] + j, &h0, sizeof(h0));
                std::memcpy(t.high[1] + j, &h1, sizeof(h1));
                std::memcpy(t.high[2] + j, &h2, sizeof(h2));
            }
        }
    }

    // The windowed sums over one file, two lanes at a time. Written with
    // vector types: the scalar form's selects would need multiplications
    // that the compiler may not move out of their branches.
    template <bool Flagged>
    static void windowSums(Tile& __restrict t, const float* __restrict x, const uint8_t* __restrict q, double w) {
        using Doubles = double __attribute__((vector_size(16)));
        using Masks = int64_t __attribute__((vector_size(16)));
        using Floats = float __attribute__((vector_size(8)));
        const Masks sign = {INT64_MAX, INT64_MAX};
        const Doubles weight = {w, w};
        const Doubles one = {1.0, 1.0};
        for (int64_t j = 0; j < tileLength; j += 2) {
            Floats pair;
            std::memcpy(&pair, x + j, sizeof(pair));
            const Doubles v = __builtin_convertvector(pair, Doubles);
            Doubles center, limit;
            std::memcpy(&center, t.center + j, sizeof(center));
            std::memcpy(&limit, t.limit + j, sizeof(limit));
            const Doubles distance = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(v - center) & sign);
            Masks usable = {t.windowed[j] ? -1 : 0, t.windowed[j + 1] ? -1 : 0};
            if constexpr (Flagged) {
                const Masks flags = {q[j], q[j + 1]};
                usable &= (flags & PixelQuality::unusable) == 0;
            }
            const Masks keep = usable & (distance <= limit);
            Doubles numerator, denominator, dropped;
            std::memcpy(&numerator, t.numerator + j, sizeof(numerator));
            std::memcpy(&denominator, t.denominator + j, sizeof(denominator));
            std::memcpy(&dropped, t.dropped + j, sizeof(dropped));
            numerator += weight * reinterpret_cast<Doubles>(reinterpret_cast<Masks>(v) & keep);
            denominator += reinterpret_cast<Doubles>(reinterpret_cast<Masks>(weight) & keep);
            dropped += reinterpret_cast<Doubles>(reinterpret_cast<Masks>(one) & (usable & ~keep));
            std::memcpy(t.numerator + j, &numerator, sizeof(numerator));
            std::memcpy(t.denominator + j, &denominator, sizeof(denominator));
            std::memcpy(t.dropped + j, &dropped, sizeof(dropped));
        }
    }

    // A tile of positions at once, file after file, so that each file is
    // read in order and the sums of neighbouring positions go together; each
    // position still sums its values in file order, as position() does.
    template <bool Weighted, bool Robust>
    void tile(int64_t first, int64_t start, int64_t stride, const uint8_t* quality, uint8_t uniformFlags,
              int64_t* rejected, Scratch& scratch) {
        Tile t;
        for (int64_t j = 0; j < tileLength; ++j) {
            t.count[j] = 0;
            t.sum[j] = 0;
            t.squares[j] = 0;
            t.lowest[j] = infinity;
            t.highest[j] = -infinity;
            t.excluded[j] = 0;
            t.kept[j] = quality ? 0 : uniformFlags;
            for (int r = 0; r < 3; ++r) {
                t.low[r][j] = infinity;
                t.high[r][j] = -infinity;
            }
        }
        for (int64_t f = 0; f < fileCount_; ++f) {
            const float* x = samples_[static_cast<size_t>(f)] + first;
            if (quality)
                accumulate<Robust, true>(t, x, quality + f * stride + (first - start));
            else
                accumulate<Robust, false>(t, x, nullptr);
        }

        bool anyWindow = false;
        for (int64_t j = 0; j < tileLength; ++j) {
            const int64_t n = t.count[j];
            t.windowed[j] = false;
            t.numerator[j] = 0;
            t.denominator[j] = 0;
            t.dropped[j] = 0;
            t.center[j] = 0;
            t.limit[j] = 0;
            t.alone[j] = n == 0 || (n >= 3 && n <= 4 && input_.noiseModel) || (Weighted && n >= 2 && n <= 4);
            if (t.alone[j]) continue;
            if (n <= 2) {
                t.estimate[j] = t.sum[j] / static_cast<double>(n);
            } else if (n <= 4) {
                t.estimate[j] = (t.sum[j] - t.lowest[j] - t.highest[j]) / static_cast<double>(n - 2);
            } else {
                StackClipping window;
                if constexpr (Robust) {
                    const float low[3] = {t.low[0][j], t.low[1][j], t.low[2][j]};
                    const float high[3] = {t.high[0][j], t.high[1][j], t.high[2][j]};
                    const auto& model = *input_.rejection;
                    window = StackClipping::robust(t.sum[j], t.squares[j], low, high, n, model.noise,
                                                   model.background[static_cast<size_t>((first + j) / input_.plane)]);
                } else {
                    window = StackClipping::classic(t.sum[j], t.squares[j], t.lowest[j], t.highest[j], n);
                }
                t.center[j] = window.center;
                t.limit[j] = window.limit;
                t.windowed[j] = true;
                anyWindow = true;
            }
        }

        if (anyWindow) {
            for (int64_t f = 0; f < fileCount_; ++f) {
                const float* x = samples_[static_cast<size_t>(f)] + first;
                const double w = Weighted ? input_.weights[static_cast<size_t>(f)] : 1.0;
                if (quality)
                    windowSums<true>(t, x, quality + f * stride + (first - start), w);
                else
                    windowSums<false>(t, x, nullptr, w);
            }
        }

        for (int64_t j = 0; j < tileLength; ++j) {
            const int64_t s = first + j;
            if (t.alone[j]) {
                position<Weighted, Robust>(s, start, stride, quality, uniformFlags, rejected, scratch);
                continue;
            }
            double estimate = t.estimate[j];
            if (t.windowed[j]) {
                estimate = t.denominator[j] > 0 ? t.numerator[j] / t.denominator[j] : t.center[j];
                if constexpr (Robust) rejected[s / input_.plane] += static_cast<int64_t>(t.dropped[j]);
            }
            const auto pixel = static_cast<float>(estimate);
            uint8_t kept = t.kept[j];
            if (t.excluded[j] & PixelQuality::saturated) kept |= PixelQuality::rejectedSaturation;
            pixels_[s] = pixel;
            quality_[s] = PixelQuality::sample(pixel, kept);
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

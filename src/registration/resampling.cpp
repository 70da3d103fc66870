// The registered image pulled onto the reference grid, bilinear or
// Catmull-Rom bicubic, with the flags of every output sample.

#include "image/pixel_quality.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "platform/vector_lanes.h"
#include "registration/alignment.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

namespace tarvo {

namespace {

constexpr int64_t parallelPixels = 262'144;  // smaller grids run on the calling thread
// Every core: the rows are independent, and no core should idle through a light.
constexpr int maximumWorkers = 0;
constexpr int64_t chunksPerImage = 25;  // cancellation and progress between chunks

// Where one output pixel reads the source: its 2 × 2 cell and the
// fractions within it, the corners whose weight is not zero, and the kernel.
struct Cell {
    // `inside` is bilinear strictly inside the cell, where every corner weighs.
    enum Kernel : uint8_t { outside, inside, bilinear, bicubic };
    static constexpr uint8_t allCorners = 15;
    int64_t index;  // of the cell's first sample, (x0, y0), within a plane
    float fx, fy;
    uint8_t corners;  // bit 0: (x0, y0), 1: (x0 + 1, y0), 2: (x0, y0 + 1), 3: (x0 + 1, y0 + 1)
    Kernel kernel;
};

// The planes read and written. The loops take copies of them: a flag byte
// they store could otherwise alias any member and force it to be reloaded.
struct SourcePlanes {
    const float* samples = nullptr;
    const uint8_t* flags = nullptr;  // none without a quality map
    int64_t width = 0;
    int64_t height = 0;
    int64_t plane = 0;
    int64_t channels = 0;
};

struct OutputPlanes {
    float* samples = nullptr;
    uint8_t* flags = nullptr;
    int64_t plane = 0;
};

// Four neighbouring output pixels of a row go through the bilinear kernel
// together, in SSE-sized vector types that every target builds (the compiler
// splits or unrolls them where it has no such registers). Lane for lane they
// take the same IEEE steps as one pixel alone, so no result depends on the
// lane a pixel falls in; selects stand in for the branches. Masks are -1 or
// 0 in 32-bit lanes, also where they come from comparing doubles: the
// compiler then combines them without normalising each one.
using FloatPair = float __attribute__((vector_size(8)));
using IntPair = int32_t __attribute__((vector_size(8)));
constexpr int64_t lanes = 4;
constexpr int64_t prefetchDistance = 64;  // output pixels
constexpr int64_t prefetchEvery = 16;     // output pixels, a cache line of samples

// Four output pixels: their cells and fractions as locate() finds them.
struct Quad {
    std::array<int64_t, lanes> index;  // of each cell's first sample; 0 where outside
    FloatLanes fx, fy;
    IntLanes inside;  // -1 where the position lies in the source
};

// The monomials of a warp split into the powers of u, one set per output
// column, and of v, one set per output row, so that every pixel's offset is
// a handful of products and no power.
class WarpTable {
public:
    WarpTable(const DistortionWarp& warp, int64_t width, int64_t height) : warp_(warp) {
        u_.resize(static_cast<size_t>(width));
        v_.resize(static_cast<size_t>(height));
        for (int64_t X = 0; X < width; ++X)
            u_[static_cast<size_t>(X)] = powers(warp.normalisedU(static_cast<double>(X)));
        for (int64_t Y = 0; Y < height; ++Y)
            v_[static_cast<size_t>(Y)] = powers(warp.normalisedV(static_cast<double>(Y)));
    }

    Point2D offset(int64_t X, int64_t Y) const {
        const auto& u = u_[static_cast<size_t>(X)];
        const auto& v = v_[static_cast<size_t>(Y)];
        std::array<double, 10> m;
        size_t k = 0;
        for (int degree = 0; degree <= 3; ++degree) {
            for (int power = degree; power >= 0; --power)
                m[k++] = u[static_cast<size_t>(power)] * v[static_cast<size_t>(degree - power)];
        }
        return warp_.offsetFromMonomials(m.data());
    }

private:
    static std::array<double, 4> powers(double t) {
        return {std::pow(t, 0), std::pow(t, 1), std::pow(t, 2), std::pow(t, 3)};
    }

    const DistortionWarp& warp_;
    std::vector<std::array<double, 4>> u_;
    std::vector<std::array<double, 4>> v_;
};

// The four weights in the lanes of one vector, built in registers: going
// through memory, a pixel's weights would wait on their own stores.
inline __attribute__((always_inline)) FloatLanes catmullRom(float t) {
    const float t2 = t * t, t3 = t2 * t;
    return FloatLanes{-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1, -1.5f * t3 + 2 * t2 + 0.5f * t,
                      0.5f * t3 - 0.5f * t2};
}

// The flags a corner lends when its weight is not zero: its own, plus
// invalid when it holds no number and nothing worse was known.
inline uint8_t cornerFlags(float value, uint8_t stored) { return PixelQuality::sample(value, stored); }

// The bilinear value of one channel at a cell; corners without weight play
// no part, so a position on a source pixel reproduces it exactly.
inline float bilinearValue(const float* s, int64_t down, const Cell& cell) {
    const float s00 = s[0], s01 = s[1], s10 = s[down], s11 = s[down + 1];
    const float fx = cell.fx, fy = cell.fy;
    const float top = fx == 0 ? s00 : fx == 1 ? s01 : (1 - fx) * s00 + fx * s01;
    const float bottom = fx == 0 ? s10 : fx == 1 ? s11 : (1 - fx) * s10 + fx * s11;
    return fy == 0 ? top : fy == 1 ? bottom : (1 - fy) * top + fy * bottom;
}

inline uint8_t bilinearFlags(const float* s, const uint8_t* q, int64_t down, uint8_t weighing, float value) {
    uint8_t corners = 0;
    if (weighing & 1) corners |= cornerFlags(s[0], q[0]);
    if (weighing & 2) corners |= cornerFlags(s[1], q[1]);
    if (weighing & 4) corners |= cornerFlags(s[down], q[down]);
    if (weighing & 8) corners |= cornerFlags(s[down + 1], q[down + 1]);
    return PixelQuality::sample(value, corners);
}

class Resampler {
public:
    Resampler(const Alignment& alignment, const FITS& image, int64_t width, int64_t height,
              const ResampleOptions& options)
        : alignment_(alignment), width_(width), height_(height), options_(options) {
        const auto samples = checkedSize(image.width, image.height, image.channels);
        const auto output = checkedSize(width, height, image.channels);
        if (width <= 0 || height <= 0 || image.width < 2 || image.height < 2 || image.channels < 1 || !samples ||
            !output || static_cast<int64_t>(image.pixels.size()) != *samples ||
            (image.quality && static_cast<int64_t>(image.quality->size()) != *samples))
            throw HDRError::verbatim("Las dimensiones de la imagen no permiten remuestrear el registro.");
        source_ = {.samples = image.pixels.data(),
                   .flags = image.quality ? image.quality->data() : nullptr,
                   .width = image.width,
                   .height = image.height,
                   .plane = image.plane(),
                   .channels = image.channels};
        bicubic_ = options.interpolation == RegistrationInterpolation::bicubic;
        // The quads convert cells to 32-bit integers and index planes in doubles.
        quads_ = !bicubic_ && image.width - 1 <= INT32_MAX && image.height - 1 <= INT32_MAX &&
                 image.plane() < (int64_t{1} << 53);
        if (alignment.warp) warp_.emplace(*alignment.warp, width, height);
        pixels_ = SharedBuffer<float>::uninitialized(static_cast<size_t>(*output));
        quality_ = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(*output));
    }

    ResampledSamples run() {
        output_ = {
            .samples = pixels_.mutableSpan().data(), .flags = quality_.mutableSpan().data(), .plane = width_ * height_};
        const int64_t chunk = std::max<int64_t>(1, height_ / chunksPerImage);
        const int workers = output_.plane >= parallelPixels ? maximumWorkers : 1;
        for (int64_t start = 0; start < height_; start += chunk) {
            checkCancellation();
            if (options_.progress) options_.progress(static_cast<double>(start) / static_cast<double>(height_));
            const int64_t rows = std::min(chunk, height_ - start);
            parallelFor(rows,
                        [&](Range range) {
                            for (const auto r : range) resampleRow(start + r);
                        },
                        {.maxWorkers = workers});
        }
        return {std::move(pixels_), std::move(quality_)};
    }

private:
    // Where output pixel X of a row lies in the source, and how it is read.
    static Cell locate(double sx, double sy, const SourcePlanes& source, bool bicubic) {
        const int64_t ws = source.width, hs = source.height;
        Cell cell{};
        if (!(sx >= 0 && sx <= static_cast<double>(ws - 1) && sy >= 0 && sy <= static_cast<double>(hs - 1))) {
            cell.kernel = Cell::outside;
            return cell;
        }
        const int64_t x0 = std::min(ws - 2, static_cast<int64_t>(sx));
        const int64_t y0 = std::min(hs - 2, static_cast<int64_t>(sy));
        cell.index = y0 * ws + x0;
        cell.fx = static_cast<float>(sx - static_cast<double>(x0));
        cell.fy = static_cast<float>(sy - static_cast<double>(y0));
        const bool left = cell.fx != 1, right = cell.fx != 0, upper = cell.fy != 1, lower = cell.fy != 0;
        cell.corners = static_cast<uint8_t>((upper && left ? 1 : 0) | (upper && right ? 2 : 0) |
                                            (lower && left ? 4 : 0) | (lower && right ? 8 : 0));
        if (bicubic && (cell.fx != 0 || cell.fy != 0) && x0 >= 1 && y0 >= 1 && x0 + 2 <= ws - 1 && y0 + 2 <= hs - 1) {
            cell.kernel = Cell::bicubic;
        } else {
            cell.kernel = cell.corners == Cell::allCorners ? Cell::inside : Cell::bilinear;
        }
        return cell;
    }

    // Bilinear rows go four pixels at a time; bicubic ones, whose kernel each
    // pixel chooses, one by one.
    void resampleRow(int64_t Y) const {
        if (quads_) {
            const bool colour = source_.channels == 3;
            if (source_.flags) return colour ? bilinearRow<true, true>(Y) : bilinearRow<true, false>(Y);
            return colour ? bilinearRow<false, true>(Y) : bilinearRow<false, false>(Y);
        }
        anyRow(Y);
    }

    // The source position of output pixel X of row Y; rowX and rowY are the
    // row terms of the similarity.
    Point2D position(double rowX, double rowY, int64_t X, int64_t Y) const {
        double sx = rowX + alignment_.a * static_cast<double>(X);
        double sy = rowY + alignment_.b * static_cast<double>(X);
        if (warp_) {
            const auto d = warp_->offset(X, Y);
            sx += d.x;
            sy += d.y;
        }
        return {sx, sy};
    }

    // Pixel by pixel, each with the kernel its cell allows.
    void anyRow(int64_t Y) const {
        const SourcePlanes source = source_;
        const OutputPlanes output = output_;
        const double rowX = alignment_.x - alignment_.b * static_cast<double>(Y);
        const double rowY = alignment_.y + alignment_.a * static_cast<double>(Y);
        const int64_t first = Y * width_;
        for (int64_t X = 0; X < width_; ++X) {
            const auto [sx, sy] = position(rowX, rowY, X, Y);
            anyCell(locate(sx, sy, source, bicubic_), source, output, first + X);
        }
    }

    // Bilinear, four pixels at a time; the last quad of a row may reach past
    // its end, and only the pixels within it are stored.
    template <bool withMap, bool colour>
    void bilinearRow(int64_t Y) const {
        const SourcePlanes source = source_;
        const OutputPlanes output = output_;
        const double a = alignment_.a, b = alignment_.b;
        // The row terms of the similarity, once per row.
        const double rowX = alignment_.x - b * static_cast<double>(Y);
        const double rowY = alignment_.y + a * static_cast<double>(Y);
        const int64_t width = width_, first = Y * width;
        for (int64_t X = 0; X < width; X += lanes) {
            const int64_t count = std::min(lanes, width - X);
            // Integers this small convert to doubles exactly, so each lane's
            // X is the one a pixel alone would use.
            const DoubleLanes low = static_cast<double>(X) + DoubleLanes{0, 1},
                              high = static_cast<double>(X) + DoubleLanes{2, 3};
            DoubleLanes sxLow = rowX + a * low, sxHigh = rowX + a * high;
            DoubleLanes syLow = rowY + b * low, syHigh = rowY + b * high;
            if (warp_) {
                std::array<Point2D, lanes> d{};
                for (int64_t k = 0; k < count; ++k) d[static_cast<size_t>(k)] = warp_->offset(X + k, Y);
                sxLow += DoubleLanes{d[0].x, d[1].x};
                sxHigh += DoubleLanes{d[2].x, d[3].x};
                syLow += DoubleLanes{d[0].y, d[1].y};
                syHigh += DoubleLanes{d[2].y, d[3].y};
            }
            const Quad q = quad(sxLow, sxHigh, syLow, syHigh, source);
            if (X % prefetchEvery == 0) {
                const auto later = static_cast<double>(X + prefetchDistance);
                prefetch<withMap>(cellAhead(rowX + a * later, rowY + b * later, source), source);
            }
            bilinearQuad<withMap, colour>(q, source, output, first + X, count);
        }
    }

    // About where the cell of an output pixel some way ahead lies, from the
    // similarity alone, which is all a prefetch needs; within the source.
    static int64_t cellAhead(double sx, double sy, const SourcePlanes& source) {
        const auto x = std::clamp(sx, 0.0, static_cast<double>(source.width - 2));
        const auto y = std::clamp(sy, 0.0, static_cast<double>(source.height - 2));
        if (std::isnan(x) || std::isnan(y)) return 0;
        return static_cast<int64_t>(y) * source.width + static_cast<int64_t>(x);
    }

    // The source rows a quad ahead will read, brought toward the cache while
    // this one is computed: rows cross the source at a slant, so each meets
    // a fresh stretch of rows that the hardware cannot foresee.
    template <bool withMap>
    static void prefetch(int64_t index, const SourcePlanes& source) {
        const int64_t down = source.width;
        for (int64_t c = 0; c < source.channels; ++c) {
            const float* plane = source.samples + c * source.plane + index;
            __builtin_prefetch(plane);
            __builtin_prefetch(plane + down);
            if constexpr (withMap) {
                const uint8_t* flags = source.flags + c * source.plane + index;
                __builtin_prefetch(flags);
                __builtin_prefetch(flags + down);
            }
        }
    }

    // The cells of four positions, found as locate() finds them.
    static Quad quad(DoubleLanes sxLow, DoubleLanes sxHigh, DoubleLanes syLow, DoubleLanes syHigh,
                     const SourcePlanes& source) {
        const DoubleLanes zero{};
        const DoubleLanes lastX = zero + static_cast<double>(source.width - 1);
        const DoubleLanes lastY = zero + static_cast<double>(source.height - 1);
        const auto within = [&](DoubleLanes sx, DoubleLanes sy) {  // false for no number
            return reinterpret_cast<IntLanes>(sx >= zero) & reinterpret_cast<IntLanes>(sx <= lastX) &
                   reinterpret_cast<IntLanes>(sy >= zero) & reinterpret_cast<IntLanes>(sy <= lastY);
        };
        const IntLanes insideLow = within(sxLow, syLow), insideHigh = within(sxHigh, syHigh);
        Quad q;
        q.inside = __builtin_shufflevector(insideLow, insideHigh, 0, 2, 4, 6);
        if (!everyLane(q.inside)) {
            // Outside, the cell of (0, 0) stands in, so that every conversion
            // is of a number within range.
            const auto low = reinterpret_cast<LongLanes>(insideLow), high = reinterpret_cast<LongLanes>(insideHigh);
            sxLow = select(low, sxLow, zero);
            sxHigh = select(high, sxHigh, zero);
            syLow = select(low, syLow, zero);
            syHigh = select(high, syHigh, zero);
        }
        // A position lies within [0, side - 1], where a 32-bit truncation is
        // the 64-bit one (quads_ says the sides allow it).
        const auto cells = [](DoubleLanes low, DoubleLanes high, int64_t side, DoubleLanes& cellLow,
                              DoubleLanes& cellHigh) {
            // Only a position on the last column or row truncates past the
            // last cell, and by one: adding the mask (-1) steps it back.
            const IntPair last = IntPair{} + static_cast<int32_t>(side - 2);
            const IntPair truncatedLow = __builtin_convertvector(low, IntPair);
            const IntPair truncatedHigh = __builtin_convertvector(high, IntPair);
            cellLow = __builtin_convertvector(truncatedLow + (truncatedLow > last), DoubleLanes);
            cellHigh = __builtin_convertvector(truncatedHigh + (truncatedHigh > last), DoubleLanes);
            return __builtin_shufflevector(__builtin_convertvector(low - cellLow, FloatPair),
                                           __builtin_convertvector(high - cellHigh, FloatPair), 0, 1, 2, 3);
        };
        DoubleLanes x0Low, x0High, y0Low, y0High;
        q.fx = cells(sxLow, sxHigh, source.width, x0Low, x0High);
        q.fy = cells(syLow, syHigh, source.height, y0Low, y0High);
        // Exact in doubles, as a plane holds fewer than 2^53 samples.
        const auto width = static_cast<double>(source.width);
        const DoubleLanes indexLow = y0Low * width + x0Low, indexHigh = y0High * width + x0High;
        q.index = {static_cast<int64_t>(indexLow[0]), static_cast<int64_t>(indexLow[1]),
                   static_cast<int64_t>(indexHigh[0]), static_cast<int64_t>(indexHigh[1])};
        return q;
    }

    // The samples (x0, y) and (x0 + 1, y) of four cells, where `offset` leads
    // from a cell's first sample to row y.
    static void pairs(const float* plane, const Quad& q, int64_t offset, FloatLanes& left, FloatLanes& right) {
        std::array<FloatPair, lanes> p;
#pragma GCC unroll 4
        for (size_t k = 0; k < lanes; ++k) std::memcpy(&p[k], plane + q.index[k] + offset, sizeof(FloatPair));
        const FloatLanes first = __builtin_shufflevector(p[0], p[1], 0, 1, 2, 3);
        const FloatLanes second = __builtin_shufflevector(p[2], p[3], 0, 1, 2, 3);
        left = __builtin_shufflevector(first, second, 0, 2, 4, 6);
        right = __builtin_shufflevector(first, second, 1, 3, 5, 7);
    }

    static IntLanes flagsAt(const uint8_t* flags, const Quad& q, int64_t offset) {
        return IntLanes{flags[q.index[0] + offset], flags[q.index[1] + offset], flags[q.index[2] + offset],
                        flags[q.index[3] + offset]};
    }

    // cornerFlags() in four lanes.
    static IntLanes lent(FloatLanes value, IntLanes stored) {
        return stored | (((stored & PixelQuality::unusable) == 0) & notFinite(value) & PixelQuality::invalid);
    }

    // bilinearValue() and bilinearFlags(), or the flags of a source without a
    // map, for every plane of four pixels.
    template <bool withMap, bool colour>
    static void bilinearQuad(const Quad& q, const SourcePlanes& source, const OutputPlanes& output, int64_t out,
                             int64_t count) {
        const IntLanes strictlyInside = q.inside & (q.fx != 0) & (q.fx != 1) & (q.fy != 0) & (q.fy != 1);
        // A quad cut short by the end of its row stores only its own pixels.
        if (count == lanes && everyLane(strictlyInside)) return insideQuad<withMap, colour>(q, source, output, out);
        anyQuad<withMap>(q, source, output, out, count);
    }

    // Four pixels strictly inside the source, where every corner weighs.
    // With every weight above zero, a corner that is no number makes the
    // value none either; so where a plane's four values are numbers, so are
    // all its corners, and the flags are the union of the stored ones, which
    // is what the general rules give.
    template <bool withMap, bool colour>
    static void insideQuad(const Quad& q, const SourcePlanes& source, const OutputPlanes& output, int64_t out) {
        const int64_t down = source.width, channels = colour ? 3 : source.channels;
        const FloatLanes fx = q.fx, fy = q.fy;
        const FloatLanes gx = 1 - fx, gy = 1 - fy;
#pragma GCC unroll 3
        for (int64_t c = 0; c < channels; ++c) {
            FloatLanes s00, s01, s10, s11;
            const float* plane = source.samples + c * source.plane;
            pairs(plane, q, 0, s00, s01);
            pairs(plane, q, down, s10, s11);
            const FloatLanes value = gy * (gx * s00 + fx * s01) + fy * (gx * s10 + fx * s11);
            float* outSamples = output.samples + c * output.plane + out;
            uint8_t* outFlags = output.flags + c * output.plane + out;
            std::memcpy(outSamples, &value, sizeof(value));
            const IntLanes valueNotFinite = notFinite(value);
            if constexpr (withMap) {
                const uint8_t* planeFlags = source.flags + c * source.plane;
                if (noLane(valueNotFinite)) {
#pragma GCC unroll 4
                    for (size_t k = 0; k < lanes; ++k) {
                        // Each pair of a cell's flags in one load.
                        uint16_t top, bottom;
                        std::memcpy(&top, planeFlags + q.index[k], sizeof(top));
                        std::memcpy(&bottom, planeFlags + q.index[k] + down, sizeof(bottom));
                        const auto both = static_cast<unsigned>(top | bottom);
                        outFlags[k] = static_cast<uint8_t>(both | both >> 8);
                    }
                    continue;
                }
                insideFlags(planeFlags, q, down, {s00, s01, s10, s11}, value, outFlags);
            } else {
                if (noLane(valueNotFinite)) {
                    std::memset(outFlags, PixelQuality::unknownSaturation, lanes);
                    continue;
                }
                storeFlags(PixelQuality::unknownSaturation | (valueNotFinite & PixelQuality::invalid), outFlags, lanes);
            }
        }
    }

    // The flags of four pixels strictly inside where some value is no
    // number. Kept apart, so that the common case is not burdened with its
    // addresses.
    [[gnu::noinline]] static void insideFlags(const uint8_t* planeFlags, const Quad& q, int64_t down,
                                              const std::array<FloatLanes, 4>& corners, FloatLanes value,
                                              uint8_t* outFlags) {
        const IntLanes lentByCorners =
            lent(corners[0], flagsAt(planeFlags, q, 0)) | lent(corners[1], flagsAt(planeFlags, q, 1)) |
            lent(corners[2], flagsAt(planeFlags, q, down)) | lent(corners[3], flagsAt(planeFlags, q, down + 1));
        storeFlags(lent(value, lentByCorners), outFlags, lanes);
    }

    // Four pixels anywhere: on a source row or column, where only some
    // corners weigh, or outside, where they are no data.
    template <bool withMap>
    static void anyQuad(const Quad& q, const SourcePlanes& source, const OutputPlanes& output, int64_t out,
                        int64_t count) {
        const int64_t down = source.width;
        const FloatLanes fx = q.fx, fy = q.fy;
        const FloatLanes gx = 1 - fx, gy = 1 - fy;
        const IntLanes fx0 = fx == 0, fx1 = fx == 1, fy0 = fy == 0, fy1 = fy == 1;
        // The corners that weigh.
        const IntLanes w00 = ~fy1 & ~fx1, w01 = ~fy1 & ~fx0, w10 = ~fy0 & ~fx1, w11 = ~fy0 & ~fx0;
        const FloatLanes noData = {NAN, NAN, NAN, NAN};
        const IntLanes outside = IntLanes{} + PixelQuality::outside;
        for (int64_t c = 0; c < source.channels; ++c) {
            FloatLanes s00, s01, s10, s11;
            const float* plane = source.samples + c * source.plane;
            pairs(plane, q, 0, s00, s01);
            pairs(plane, q, down, s10, s11);
            const FloatLanes top = select(fx0, s00, select(fx1, s01, gx * s00 + fx * s01));
            const FloatLanes bottom = select(fx0, s10, select(fx1, s11, gx * s10 + fx * s11));
            const FloatLanes value = select(fy0, top, select(fy1, bottom, gy * top + fy * bottom));
            IntLanes flags;
            if constexpr (withMap) {
                const uint8_t* planeFlags = source.flags + c * source.plane;
                const IntLanes corners = (w00 & lent(s00, flagsAt(planeFlags, q, 0))) |
                                         (w01 & lent(s01, flagsAt(planeFlags, q, 1))) |
                                         (w10 & lent(s10, flagsAt(planeFlags, q, down))) |
                                         (w11 & lent(s11, flagsAt(planeFlags, q, down + 1)));
                flags = lent(value, corners);
            } else {
                flags = PixelQuality::unknownSaturation | (notFinite(value) & PixelQuality::invalid);
            }
            const FloatLanes values = select(q.inside, value, noData);
            float* outSamples = output.samples + c * output.plane + out;
            for (int64_t k = 0; k < count; ++k) outSamples[k] = values[k];
            storeFlags(select(q.inside, flags, outside), output.flags + c * output.plane + out, count);
        }
    }

    static void storeFlags(IntLanes flags, uint8_t* outFlags, int64_t count) {
        for (int64_t k = 0; k < count; ++k) outFlags[k] = static_cast<uint8_t>(flags[k]);
    }

    // Outside, on a source row or column, or bicubic.
    static void anyCell(const Cell& cell, const SourcePlanes& source, const OutputPlanes& output, int64_t out) {
        FloatLanes wx{}, wy{};
        if (cell.kernel == Cell::bicubic) {
            wx = catmullRom(cell.fx);
            wy = catmullRom(cell.fy);
        }
        const bool everyWeight = noLane((wx == FloatLanes{}) | (wy == FloatLanes{}));
        const int64_t down = source.width;
        for (int64_t c = 0; c < source.channels; ++c) {
            float& value = output.samples[c * output.plane + out];
            uint8_t& flags = output.flags[c * output.plane + out];
            if (cell.kernel == Cell::outside) {
                value = NAN;
                flags = PixelQuality::outside;
                continue;
            }
            const float* s = source.samples + c * source.plane;
            const uint8_t* q = source.flags ? source.flags + c * source.plane : nullptr;
            if (cell.kernel == Cell::bicubic && ((everyWeight && fullSupport(s, q, down, cell, wx, wy, value, flags)) ||
                                                 bicubicSample(s, q, down, cell, wx, wy, value, flags)))
                continue;
            value = bilinearValue(s + cell.index, down, cell);
            flags = q                      ? bilinearFlags(s + cell.index, q + cell.index, down, cell.corners, value)
                    : std::isfinite(value) ? PixelQuality::unknownSaturation
                                           : PixelQuality::unknownSaturation | PixelQuality::invalid;
        }
    }

    // bicubicSample() where all sixteen weights are not zero, the four rows
    // of the support read as vectors whose lanes sum the rows in the order
    // bicubicSample() takes. It gives up, false, where that would have to
    // look closer: where a sample or the sum may be no number or a flag is
    // unusable. The extremes of the samples are the same in any order,
    // except for which zero, +0 or -0, is kept where one is the extreme.
    static bool fullSupport(const float* plane, const uint8_t* planeFlags, int64_t down, const Cell& cell,
                            FloatLanes wx, FloatLanes wy, float& value, uint8_t& flags) {
        const int64_t first = cell.index - down - 1;
        FloatLanes r0, r1, r2, r3;
        std::memcpy(&r0, plane + first, sizeof(FloatLanes));
        std::memcpy(&r1, plane + first + down, sizeof(FloatLanes));
        std::memcpy(&r2, plane + first + 2 * down, sizeof(FloatLanes));
        std::memcpy(&r3, plane + first + 3 * down, sizeof(FloatLanes));
        // A sample that is no number leaves none in the total either.
        if (!noLane(notFinite((r0 + r1) + (r2 + r3)))) return false;
        uint32_t used = 0;
        if (planeFlags) {
#pragma GCC unroll 4
            for (int64_t k = 0; k < 4; ++k) {
                uint32_t row;
                std::memcpy(&row, planeFlags + first + k * down, sizeof(row));
                used |= row;
            }
            constexpr uint32_t unusable = PixelQuality::unusable * 0x0101'0101u;  // in every byte
            if (used & unusable) return false;
            used |= used >> 16;
            used |= used >> 8;
        }
        // Column i, with row k's sample in lane k.
        const FloatLanes low01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const FloatLanes low23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const FloatLanes high01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const FloatLanes high23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        const FloatLanes c0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
        const FloatLanes c1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
        const FloatLanes c2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
        const FloatLanes c3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
        const FloatLanes v = (((FloatLanes{} + wx[0] * c0) + wx[1] * c1) + wx[2] * c2) + wx[3] * c3;
        const FloatLanes products = wy * v;
        const float sum = (((0.0f + products[0]) + products[1]) + products[2]) + products[3];
        // The extremes, which are the same whatever the order where they are not zero.
        FloatLanes smallest = lesserLanes(r0, r1), largest = greaterLanes(r0, r1);
        smallest = lesserLanes(r2, smallest);
        smallest = lesserLanes(r3, smallest);
        largest = greaterLanes(r2, largest);
        largest = greaterLanes(r3, largest);
        const FloatLanes smallestSwapped = __builtin_shufflevector(smallest, smallest, 2, 3, 0, 1);
        const FloatLanes largestSwapped = __builtin_shufflevector(largest, largest, 2, 3, 0, 1);
        smallest = lesserLanes(smallestSwapped, smallest);
        largest = greaterLanes(largestSwapped, largest);
        float low = smallest[1] < smallest[0] ? smallest[1] : smallest[0];
        float high = largest[1] > largest[0] ? largest[1] : largest[0];
        if (!std::isfinite(sum)) return false;
        if (low == 0 || high == 0) {
            // No sample lies on the other side of zero, so the first zero of
            // the scan is the one that std::min() or std::max() keeps.
            const float zero = firstZero({r0, r1, r2, r3});
            if (low == 0) low = zero;
            if (high == 0) high = zero;
        }
        value = std::min(std::max(sum, low), high);
        flags = planeFlags ? static_cast<uint8_t>(used) : PixelQuality::unknownSaturation;
        return true;
    }

    // The first zero of the rows, row after row; there is one.
    static float firstZero(const std::array<FloatLanes, 4>& rows) {
        for (const FloatLanes& row : rows) {
            for (size_t i = 0; i < lanes; ++i) {
                if (row[i] == 0) return row[i];
            }
        }
        return 0;
    }

    // Catmull-Rom over the 4 × 4 support, clamped to the range of the samples
    // it used; false when a used sample is unusable or the sum no number.
    static bool bicubicSample(const float* plane, const uint8_t* planeFlags, int64_t down, const Cell& cell,
                              FloatLanes wxs, FloatLanes wys, float& value, uint8_t& flags) {
        const int64_t first = cell.index - down - 1;
        const float* s = plane + first;
        const uint8_t* q = planeFlags ? planeFlags + first : nullptr;
        float sum = 0, low = INFINITY, high = -INFINITY;
        uint8_t used = 0;
        for (int64_t k = 0; k < 4; ++k) {
            const float wy = wys[k];
            if (wy == 0) continue;
            float v = 0;
            for (int64_t i = 0; i < 4; ++i) {
                const float wx = wxs[i];
                if (wx == 0) continue;
                const int64_t at = k * down + i;
                const float sample = s[at];
                if (!std::isfinite(sample) || (q && !PixelQuality::isUsable(q[at]))) return false;
                if (q) used |= q[at];
                low = std::min(low, sample);
                high = std::max(high, sample);
                v += wx * sample;
            }
            sum += wy * v;
        }
        if (!std::isfinite(sum)) return false;
        value = std::min(std::max(sum, low), high);  // never outside the samples it came from
        flags = q ? used : PixelQuality::unknownSaturation;
        return true;
    }

    const Alignment& alignment_;
    int64_t width_;
    int64_t height_;
    const ResampleOptions& options_;
    SourcePlanes source_;
    OutputPlanes output_;
    bool bicubic_ = false;
    bool quads_ = false;
    std::optional<WarpTable> warp_;
    SharedBuffer<float> pixels_;
    SharedBuffer<uint8_t> quality_;
};

}  // namespace

ResampledSamples Alignment::resample(const FITS& image, int64_t width, int64_t height,
                                     const ResampleOptions& options) const {
    return Resampler(*this, image, width, height, options).run();
}

}  // namespace tarvo

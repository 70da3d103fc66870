// The registered image pulled onto the reference grid, bilinear or
// Catmull-Rom bicubic, with the flags of every output sample.

#include "image/pixel_quality.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/alignment.h"

#include <algorithm>
#include <array>
#include <cmath>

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

// The cells of a stretch of one row that lie strictly inside the source,
// gathered so that they are then read in one tight loop over all planes.
struct InsideRun {
    static constexpr int64_t capacity = 512;
    std::array<int64_t, capacity> index;  // of the cell within a plane
    std::array<int64_t, capacity> out;    // of the output sample within a plane
    std::array<float, capacity> fx;
    std::array<float, capacity> fy;
    int64_t count = 0;

    // The cell at (sx, sy) when it lies strictly inside the source, found as
    // locate() finds it; false, with nothing added, for any other position.
    bool add(double sx, double sy, const SourcePlanes& source, int64_t at) {
        const int64_t ws = source.width, hs = source.height;
        if (!(sx >= 0 && sx <= static_cast<double>(ws - 1) && sy >= 0 && sy <= static_cast<double>(hs - 1)))
            return false;
        const int64_t x0 = std::min(ws - 2, static_cast<int64_t>(sx));
        const int64_t y0 = std::min(hs - 2, static_cast<int64_t>(sy));
        const auto cx = static_cast<float>(sx - static_cast<double>(x0));
        const auto cy = static_cast<float>(sy - static_cast<double>(y0));
        // Both lie within [0, 1], so strictly between is neither 0 nor 1.
        if (!(cx > 0 && cx < 1 && cy > 0 && cy < 1)) return false;
        const auto i = static_cast<size_t>(count++);
        index[i] = y0 * ws + x0;
        out[i] = at;
        fx[i] = cx;
        fy[i] = cy;
        return true;
    }

    void add(const Cell& cell, int64_t at) {
        const auto i = static_cast<size_t>(count++);
        index[i] = cell.index;
        out[i] = at;
        fx[i] = cell.fx;
        fy[i] = cell.fy;
    }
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

std::array<float, 4> catmullRom(float t) {
    const float t2 = t * t, t3 = t2 * t;
    return {-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1, -1.5f * t3 + 2 * t2 + 0.5f * t,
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

    // A row in stretches of cells: every cell is located once, the ones that
    // need care are finished on the spot, and the plain inside cells are then
    // read in one pass over all planes.
    void resampleRow(int64_t Y) const {
        const SourcePlanes source = source_;
        const OutputPlanes output = output_;
        const bool bicubic = bicubic_;
        const double a = alignment_.a, b = alignment_.b;
        // The row terms of the similarity, once per row.
        const double rowX = alignment_.x - b * static_cast<double>(Y);
        const double rowY = alignment_.y + a * static_cast<double>(Y);
        const int64_t width = width_, first = Y * width;
        InsideRun run;
        for (int64_t start = 0; start < width; start += InsideRun::capacity) {
            const int64_t end = std::min(width, start + InsideRun::capacity);
            run.count = 0;
            for (int64_t X = start; X < end; ++X) {
                double sx = rowX + a * static_cast<double>(X);
                double sy = rowY + b * static_cast<double>(X);
                if (warp_) {
                    const auto d = warp_->offset(X, Y);
                    sx += d.x;
                    sy += d.y;
                }
                if (!bicubic && run.add(sx, sy, source, first + X)) continue;
                const Cell cell = locate(sx, sy, source, bicubic);
                if (cell.kernel == Cell::inside) {
                    run.add(cell, first + X);
                } else {
                    anyCell(cell, source, output, first + X);
                }
            }
            insideCells(run, source, output);
        }
    }

    // The colour light's three planes are read in a pass of their own, unrolled.
    static void insideCells(const InsideRun& run, const SourcePlanes& source, const OutputPlanes& output) {
        const bool colour = source.channels == 3;
        if (source.flags) {
            if (colour) return insideCells<true, true>(run, source, output);
            return insideCells<true, false>(run, source, output);
        }
        if (colour) return insideCells<false, true>(run, source, output);
        insideCells<false, false>(run, source, output);
    }

    // Strictly inside a cell, the common case: every corner weighs, and
    // corners that are numbers lend just their stored flags. Without a
    // quality map a sample's flags depend on its value alone. All planes are
    // read in one pass, so each cell's weights are loaded once.
    template <bool withMap, bool colour>
    static void insideCells(const InsideRun& run, const SourcePlanes& source, const OutputPlanes& output) {
        // Locals, not members: a flag byte stored could alias any member.
        const float* const samples = source.samples;
        const uint8_t* const sourceFlags = source.flags;
        const int64_t down = source.width, plane = source.plane, channels = source.channels;
        float* const outSamples = output.samples;
        uint8_t* const outFlags = output.flags;
        const int64_t outPlane = output.plane, count = run.count;
        for (int64_t k = 0; k < count; ++k) {
            const auto i = static_cast<size_t>(k);
            const float fx = run.fx[i], fy = run.fy[i];
            const int64_t at = run.index[i], out = run.out[i];
            const auto channel = [=](int64_t c) {
                const float* p = samples + c * plane + at;
                const float s00 = p[0], s01 = p[1], s10 = p[down], s11 = p[down + 1];
                const float value = (1 - fy) * ((1 - fx) * s00 + fx * s01) + fy * ((1 - fx) * s10 + fx * s11);
                uint8_t flags;
                if constexpr (withMap) {
                    const uint8_t* f = sourceFlags + c * plane + at;
                    flags = std::isfinite(s00 + s01 + s10 + s11)
                                ? PixelQuality::sample(value, static_cast<uint8_t>(f[0] | f[1] | f[down] | f[down + 1]))
                                : bilinearFlags(p, f, down, Cell::allCorners, value);
                } else {
                    flags = std::isfinite(value) ? PixelQuality::unknownSaturation
                                                 : PixelQuality::unknownSaturation | PixelQuality::invalid;
                }
                outSamples[c * outPlane + out] = value;
                outFlags[c * outPlane + out] = flags;
            };
            if constexpr (colour) {
                channel(0);
                channel(1);
                channel(2);
            } else {
                for (int64_t c = 0; c < channels; ++c) channel(c);
            }
        }
    }

    // Outside, on a source row or column, or bicubic.
    static void anyCell(const Cell& cell, const SourcePlanes& source, const OutputPlanes& output, int64_t out) {
        std::array<float, 8> weights{};
        if (cell.kernel == Cell::bicubic) {
            const auto wx = catmullRom(cell.fx), wy = catmullRom(cell.fy);
            std::copy(wx.begin(), wx.end(), weights.begin());
            std::copy(wy.begin(), wy.end(), weights.begin() + 4);
        }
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
            if (cell.kernel == Cell::bicubic && bicubicSample(s, q, down, cell, weights, value, flags)) continue;
            value = bilinearValue(s + cell.index, down, cell);
            flags = q                      ? bilinearFlags(s + cell.index, q + cell.index, down, cell.corners, value)
                    : std::isfinite(value) ? PixelQuality::unknownSaturation
                                           : PixelQuality::unknownSaturation | PixelQuality::invalid;
        }
    }

    // Catmull-Rom over the 4 × 4 support, clamped to the range of the samples
    // it used; false when a used sample is unusable or the sum no number.
    static bool bicubicSample(const float* plane, const uint8_t* planeFlags, int64_t down, const Cell& cell,
                              const std::array<float, 8>& w, float& value, uint8_t& flags) {
        const int64_t first = cell.index - down - 1;
        const float* s = plane + first;
        const uint8_t* q = planeFlags ? planeFlags + first : nullptr;
        float sum = 0, low = INFINITY, high = -INFINITY;
        uint8_t used = 0;
        for (int64_t k = 0; k < 4; ++k) {
            const float wy = w[static_cast<size_t>(4 + k)];
            if (wy == 0) continue;
            float v = 0;
            for (int64_t i = 0; i < 4; ++i) {
                const float wx = w[static_cast<size_t>(i)];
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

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
constexpr int maximumWorkers = 6;
constexpr int64_t chunksPerImage = 25;  // cancellation and progress between chunks

struct Cell {
    int64_t index;  // of the cell's first sample, (x0, y0), within a plane
    int64_t x0, y0;
    float fx, fy;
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

uint8_t flagsOf(float value, uint8_t stored) { return PixelQuality::sample(value, stored); }

class Resampler {
public:
    Resampler(const Alignment& alignment, const FITS& image, int64_t width, int64_t height,
              const ResampleOptions& options)
        : alignment_(alignment), image_(image), width_(width), height_(height), options_(options) {
        const auto samples = checkedSize(image.width, image.height, image.channels);
        const auto output = checkedSize(width, height, image.channels);
        if (width <= 0 || height <= 0 || image.width < 2 || image.height < 2 || image.channels < 1 || !samples ||
            !output || static_cast<int64_t>(image.pixels.size()) != *samples ||
            (image.quality && static_cast<int64_t>(image.quality->size()) != *samples))
            throw HDRError::verbatim("Las dimensiones de la imagen no permiten remuestrear el registro.");
        source_ = image.pixels.data();
        flags_ = image.quality ? image.quality->data() : nullptr;
        sourcePlane_ = image.plane();
        outputPlane_ = width * height;
        bicubic_ = options.interpolation == RegistrationInterpolation::bicubic;
        if (alignment.warp) warp_.emplace(*alignment.warp, width, height);
        pixels_ = SharedBuffer<float>::uninitialized(static_cast<size_t>(*output));
        quality_ = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(*output));
    }

    ResampledSamples run() {
        auto pixels = pixels_.mutableSpan();
        auto quality = quality_.mutableSpan();
        out_ = pixels.data();
        outFlags_ = quality.data();
        const int64_t chunk = std::max<int64_t>(1, height_ / chunksPerImage);
        const int workers = outputPlane_ >= parallelPixels ? maximumWorkers : 1;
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
    void resampleRow(int64_t Y) const {
        const double rowX = alignment_.x - alignment_.b * static_cast<double>(Y);
        const double rowY = alignment_.y + alignment_.a * static_cast<double>(Y);
        const auto lastX = static_cast<double>(image_.width - 1), lastY = static_cast<double>(image_.height - 1);
        for (int64_t X = 0; X < width_; ++X) {
            double sx = rowX + alignment_.a * static_cast<double>(X);
            double sy = rowY + alignment_.b * static_cast<double>(X);
            if (warp_) {
                const auto d = warp_->offset(X, Y);
                sx += d.x;
                sy += d.y;
            }
            const int64_t out = Y * width_ + X;
            if (!(sx >= 0 && sx <= lastX && sy >= 0 && sy <= lastY)) {
                markOutside(out);
                continue;
            }
            const int64_t x0 = std::min(image_.width - 2, static_cast<int64_t>(sx));
            const int64_t y0 = std::min(image_.height - 2, static_cast<int64_t>(sy));
            const Cell cell{y0 * image_.width + x0, x0, y0, static_cast<float>(sx - static_cast<double>(x0)),
                            static_cast<float>(sy - static_cast<double>(y0))};
            if (bicubic_ && (cell.fx != 0 || cell.fy != 0) && x0 >= 1 && y0 >= 1 && x0 + 2 <= image_.width - 1 &&
                y0 + 2 <= image_.height - 1) {
                bicubicPixel(cell, out);
            } else {
                for (int64_t c = 0; c < image_.channels; ++c) bilinear(cell, c, out);
            }
        }
    }

    void markOutside(int64_t out) const {
        for (int64_t c = 0; c < image_.channels; ++c) {
            out_[c * outputPlane_ + out] = NAN;
            outFlags_[c * outputPlane_ + out] = PixelQuality::outside;
        }
    }

    void bilinear(const Cell& cell, int64_t c, int64_t out) const {
        const float* s = source_ + c * sourcePlane_ + cell.index;
        const int64_t down = image_.width;
        const float s00 = s[0], s01 = s[1], s10 = s[down], s11 = s[down + 1];
        const float fx = cell.fx, fy = cell.fy;
        const float top = fx == 0 ? s00 : fx == 1 ? s01 : (1 - fx) * s00 + fx * s01;
        const float bottom = fx == 0 ? s10 : fx == 1 ? s11 : (1 - fx) * s10 + fx * s11;
        const float value = fy == 0 ? top : fy == 1 ? bottom : (1 - fy) * top + fy * bottom;
        uint8_t flags;
        if (flags_) {
            // Only the corners with a weight lend their flags.
            const uint8_t* q = flags_ + c * sourcePlane_ + cell.index;
            uint8_t corners = 0;
            const bool left = fx != 1, right = fx != 0, upper = fy != 1, lower = fy != 0;
            if (upper && left) corners |= flagsOf(s00, q[0]);
            if (upper && right) corners |= flagsOf(s01, q[1]);
            if (lower && left) corners |= flagsOf(s10, q[down]);
            if (lower && right) corners |= flagsOf(s11, q[down + 1]);
            flags = PixelQuality::sample(value, corners);
        } else {
            flags = std::isfinite(value) ? PixelQuality::unknownSaturation
                                         : PixelQuality::unknownSaturation | PixelQuality::invalid;
        }
        out_[c * outputPlane_ + out] = value;
        outFlags_[c * outputPlane_ + out] = flags;
    }

    // Catmull-Rom where its 4 × 4 support holds usable samples; bilinear for
    // the channels where it does not.
    void bicubicPixel(const Cell& cell, int64_t out) const {
        const auto wx = catmullRom(cell.fx), wy = catmullRom(cell.fy);
        const int64_t first = cell.index - image_.width - 1;
        for (int64_t c = 0; c < image_.channels; ++c) {
            const float* s = source_ + c * sourcePlane_ + first;
            const uint8_t* q = flags_ ? flags_ + c * sourcePlane_ + first : nullptr;
            float sum = 0, low = INFINITY, high = -INFINITY;
            uint8_t flags = 0;
            bool usable = true;
            for (int64_t k = 0; k < 4 && usable; ++k) {
                if (wy[static_cast<size_t>(k)] == 0) continue;
                float v = 0;
                for (int64_t i = 0; i < 4; ++i) {
                    if (wx[static_cast<size_t>(i)] == 0) continue;
                    const int64_t at = k * image_.width + i;
                    const float sample = s[at];
                    if (!std::isfinite(sample) || (q && !PixelQuality::isUsable(q[at]))) {
                        usable = false;
                        break;
                    }
                    if (q) flags |= q[at];
                    low = std::min(low, sample);
                    high = std::max(high, sample);
                    v += wx[static_cast<size_t>(i)] * sample;
                }
                sum += wy[static_cast<size_t>(k)] * v;
            }
            if (!usable || !std::isfinite(sum)) {
                bilinear(cell, c, out);
                continue;
            }
            // Never outside the range of the samples it was computed from.
            out_[c * outputPlane_ + out] = std::min(std::max(sum, low), high);
            outFlags_[c * outputPlane_ + out] = q ? flags : PixelQuality::unknownSaturation;
        }
    }

    const Alignment& alignment_;
    const FITS& image_;
    int64_t width_;
    int64_t height_;
    const ResampleOptions& options_;
    const float* source_ = nullptr;
    const uint8_t* flags_ = nullptr;
    int64_t sourcePlane_ = 0;
    int64_t outputPlane_ = 0;
    bool bicubic_ = false;
    std::optional<WarpTable> warp_;
    SharedBuffer<float> pixels_;
    SharedBuffer<uint8_t> quality_;
    float* out_ = nullptr;
    uint8_t* outFlags_ = nullptr;
};

}  // namespace

ResampledSamples Alignment::resample(const FITS& image, int64_t width, int64_t height,
                                     const ResampleOptions& options) const {
    return Resampler(*this, image, width, height, options).run();
}

}  // namespace tarvo

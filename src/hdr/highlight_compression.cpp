// Local highlight compression: how much a bright pixel is flattened depends
// on the highlight energy around it, measured on a smoothed half-resolution
// grid, so that an isolated star keeps its contrast while a large core is
// compressed more.

#include "hdr/highlight_compression.h"

#include "hdr/hdr_session.h"
#include "image/fits_cards.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/order_statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

// Brightness is handled as a fraction of the reference white, taking each pixel's brightest usable
// channel. The levels come first: a median that stands for the sky and an upper quantile that sets
// the highlight threshold, both from a sparse sample. They feed the energy grid, and the final
// pass interpolates that grid at each highlight pixel to turn its excess over the sky into one
// scale factor shared by all channels. Pixels at or below the threshold keep their samples
// exactly. One entry point returns the compressed image, the other two write it to disk.
constexpr double samplingPoints = 130'000;
constexpr int64_t bandColumns = 256;
// Negative infinity loses to any real sample in std::max and stays infinite after division by the
// positive reference white, so the callers' isfinite tests drop such pixels.
constexpr float noValue = -std::numeric_limits<float>::infinity();

// The largest finite, usable sample of a pixel, or -infinity.
class PixelValues {
public:
    // Only raw pointers are kept, so the image must outlive this object. A null flags pointer
    // means no quality plane, and then finiteness alone decides.
    explicit PixelValues(const FITS& image)
        : pixels_(image.pixels.data()),
          flags_(image.quality ? image.quality->data() : nullptr),
          plane_(image.plane()),
          channels_(image.channels) {}

    float operator()(int64_t i) const {
        float v = noValue;
        for (int64_t c = 0; c < channels_; ++c) {
            // Samples and flags are both planar: channel c of pixel i lies c whole planes further
            // on.
            const auto k = static_cast<size_t>(c * plane_ + i);
            const float sample = pixels_[k];
            if (std::isfinite(sample) && (!flags_ || PixelQuality::isUsable(flags_[k]))) v = std::max(v, sample);
        }
        return v;
    }

private:
    const float* pixels_;
    const uint8_t* flags_;
    int64_t plane_, channels_;
};

// A grid of cells with a running box mean of radius r along rows and
// columns, positions past the edges taking the edge cell.
class EnergyGrid {
public:
    // Cells start at zero, row by row. The smoothing passes read a first and a last cell, so both
    // dimensions must be at least 1.
    EnergyGrid(int64_t width, int64_t height) : w(width), h(height), cells(static_cast<size_t>(width * height)) {}

    int64_t w, h;
    std::vector<float> cells;

    float at(int64_t x, int64_t y) const { return cells[static_cast<size_t>(y * w + x)]; }

    // Three rounds of a horizontal and a vertical pass.
    EnergyGrid smoothed(int64_t r) const {
        // The two grids swap roles: rows go from a to b, columns from b back to a, so each round
        // ends in a. Three box passes approximate a Gaussian with a sigma of sqrt(r(r+1)) cells,
        // about 3.5 for r = 3 and 8.5 for r = 8.
        EnergyGrid a = *this, b(w, h);
        for (int round = 0; round < 3; ++round) {
            horizontal(a, b, r);
            vertical(b, a, r);
        }
        return a;
    }

private:
    static void horizontal(const EnergyGrid& in, EnergyGrid& out, int64_t r) {
        const int64_t n = in.w;
        const auto divisor = static_cast<double>(2 * r + 1);
        parallelFor(in.h, [&](Range rows) {
            for (const auto y : rows) {
                if (y % 64 == 0) checkCancellation();
                const float* source = in.cells.data() + y * n;
                float* target = out.cells.data() + y * n;
                const auto cell = [&](int64_t i) {
                    return static_cast<double>(source[std::clamp<int64_t>(i, 0, n - 1)]);
                };
                // The window at position 0 reaches r cells past the edge, and these all count as
                // cell 0. With r = 3 that is four times cell 0 plus cells 1 to 3, the 7 terms of
                // the divisor.
                double sum = static_cast<double>(r + 1) * cell(0);
                for (int64_t k = 1; k <= r; ++k) sum += cell(k);
                for (int64_t i = 0; i < n; ++i) {
                    // Adding and subtracting along the row can leave a tiny negative rounding
                    // residue where the cells are zero. Clamping it keeps the later square root
                    // from producing NaN.
                    target[i] = static_cast<float>(std::max(sum, 0.0) / divisor);
                    // Slides the window one cell: the one entering on the right is added, the one
                    // leaving on the left removed.
                    sum += cell(i + r + 1) - cell(i - r);
                }
            }
        });
    }

    // Columns in bands, each band walked down its rows with one sum per column.
    static void vertical(const EnergyGrid& in, EnergyGrid& out, int64_t r) {
        const int64_t n = in.h, width = in.w;
        const auto divisor = static_cast<double>(2 * r + 1);
        // Rounded up so that a narrower last band covers the remainder: 600 columns make bands of
        // 256, 256 and 88. Bands write separate columns, so they can run in parallel without
        // locking.
        const int64_t bands = (width + bandColumns - 1) / bandColumns;
        parallelFor(bands, [&](Range range) {
            for (const auto band : range) {
                checkCancellation();
                const int64_t x0 = band * bandColumns, x1 = std::min(width, x0 + bandColumns);
                const auto columns = static_cast<size_t>(x1 - x0);
                const auto row = [&](int64_t i) {
                    return in.cells.data() + std::clamp<int64_t>(i, 0, n - 1) * width + x0;
                };
                std::vector<double> sums(columns);
                for (size_t k = 0; k < columns; ++k) sums[k] = static_cast<double>(r + 1) * row(0)[k];
                for (int64_t j = 1; j <= r; ++j)
                    for (size_t k = 0; k < columns; ++k) sums[k] += row(j)[k];
                for (int64_t i = 0; i < n; ++i) {
                    float* target = out.cells.data() + i * width + x0;
                    for (size_t k = 0; k < columns; ++k)
                        target[k] = static_cast<float>(std::max(sums[k], 0.0) / divisor);
                    const float* ahead = row(i + r + 1);
                    const float* behind = row(i - r);
                    for (size_t k = 0; k < columns; ++k)
                        sums[k] += static_cast<double>(ahead[k]) - static_cast<double>(behind[k]);
                }
            }
        });
    }
};

// Where an image column or row lies on the half-resolution grid.
struct GridPosition {
    int64_t first, second;
    float t;
    // Cell c averages pixels 2c and 2c + 1, so its centre lies at 2c + 0.5. Pixel 5 gives f =
    // 2.25: cells 2 and 3 with t = 0.25. Pixel 0 would fall at -0.25 and is held at 0; at the far
    // edge the second cell repeats the last one.
    static GridPosition of(int64_t x, int64_t cells) {
        const double f = std::max((static_cast<double>(x) - 0.5) * 0.5, 0.0);
        const auto first = static_cast<int64_t>(std::floor(f));
        return {first, std::min(first + 1, cells - 1), static_cast<float>(f - static_cast<double>(first))};
    }
};

class HighlightCompression {
public:
    HighlightCompression(const FITS& image, float referenceWhite, double amount)
        : image_(image), value_(image), a_(referenceWhite), amount_(amount) {}

    // The order is fixed: the energy needs the median from measureLevels, and the compression
    // needs the threshold as well.
    FITS run() {
        measureLevels();
        const EnergyGrid energy = localEnergy();
        return compressed(energy);
    }

private:
    void measureLevels() {
        const int64_t w = image_.width, h = image_.height;
        // The step is rounded down, so the sample tends to exceed the target: 6000 by 4000 pixels
        // give step 13 and 462 by 308 = 142,296 positions. Below 520,000 pixels every pixel is
        // read.
        const auto step =
            std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(w * h) / samplingPoints)));
        std::vector<float> samples;
        for (int64_t y = 0; y < h; y += step) {
            for (int64_t x = 0; x < w; x += step) {
                const float v = value_(y * w + x) / a_;
                if (std::isfinite(v)) samples.push_back(v);
            }
        }
        const auto fewHighlights = [] {
            return HDRError("No hay suficientes altas luces para estimar la compresión local.");
        };
        if (samples.size() < 32) throw fewHighlights();
        const float top = selectQuantile(samples, 0.9999);
        const float bright = selectQuantile(samples, 0.9925);
        m_ = selectQuantile(samples, 0.5);
        // A median that reaches the top quantile means there is no brightness range to compress.
        if (!(m_ < top)) throw fewHighlights();
        // The threshold is an excess over the median, not an absolute level. Its lower bound keeps
        // the division by O finite when the two quantiles coincide.
        O_ = std::max(bright - m_, 1e-7f);
    }

    EnergyGrid localEnergy() const {
        const int64_t w = image_.width, h = image_.height;
        EnergyGrid grid((w + 1) / 2, (h + 1) / 2);
        parallelFor(grid.h, [&](Range rows) {
            for (const auto cy : rows) {
                if (cy % 32 == 0) checkCancellation();
                for (int64_t cx = 0; cx < grid.w; ++cx) {
                    float sum = 0;
                    int count = 0;
                    for (int64_t y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y) {
                        for (int64_t x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                            const float v = value_(y * w + x) / a_;
                            if (!std::isfinite(v)) continue;
                            const float excess = std::max(v - m_, 0.0f);
                            sum += excess * excess;
                            ++count;
                        }
                    }
                    // Dividing by the count rather than by 4 keeps partial blocks at odd edges or
                    // beside unusable pixels from looking dim. A block with no usable pixel counts
                    // as zero energy.
                    grid.cells[static_cast<size_t>(cy * grid.w + cx)] = count > 0 ? sum / static_cast<float>(count) : 0;
                }
            }
        });
        const EnergyGrid near = grid.smoothed(3);
        const EnergyGrid wide = grid.smoothed(8);
        // The root of the smoothed squares brings the energy back to units of excess, comparable
        // with O. The weights add up to 1, so a wide plateau of excess 5·O yields E = 5·O.
        for (size_t k = 0; k < grid.cells.size(); ++k)
            grid.cells[k] = 0.76f * std::sqrt(near.cells[k]) + 0.24f * std::sqrt(wide.cells[k]);
        return grid;
    }

    FITS compressed(const EnergyGrid& energy) const {
        const int64_t w = image_.width, h = image_.height, plane = image_.plane(), channels = image_.channels;
        std::vector<GridPosition> columns, rows;
        for (int64_t x = 0; x < w; ++x) columns.push_back(GridPosition::of(x, energy.w));
        for (int64_t y = 0; y < h; ++y) rows.push_back(GridPosition::of(y, energy.h));

        // The amount works in two halves that meet at 50. Up to there f fades the curve in, beyond
        // it s adds further flattening: 25 gives f = 0.5 and s = 0, 75 gives f = 1 and s = 0.425.
        const auto f = static_cast<float>(std::min(amount_ / 50, 1.0));
        const auto s = static_cast<float>(0.85 * std::max((amount_ - 50) / 50, 0.0));
        const float O = O_, knee = 2.5f * O, span = 2 * O, sky = m_ * a_;

        FITS result = image_;
        const auto out = result.pixels.mutableSpan();
        parallelFor(h, [&](Range range) {
            for (const auto y : range) {
                if (y % 32 == 0) checkCancellation();
                const auto& ry = rows[static_cast<size_t>(y)];
                for (int64_t x = 0; x < w; ++x) {
                    const int64_t i = y * w + x;
                    const float hx = value_(i) / a_ - m_;
                    if (!(std::isfinite(hx) && hx > O)) continue;
                    const auto& rx = columns[static_cast<size_t>(x)];
                    const float E = (1 - rx.t) * (1 - ry.t) * energy.at(rx.first, ry.first) +
                                    rx.t * (1 - ry.t) * energy.at(rx.second, ry.first) +
                                    (1 - rx.t) * ry.t * energy.at(rx.first, ry.second) +
                                    rx.t * ry.t * energy.at(rx.second, ry.second);
                    // Energy up to the threshold gives e = 0 and leaves the next step without
                    // effect, which is how a small star escapes the local flattening.
                    const float e = std::max(E / O - 1, 0.0f);
                    const float L = std::log(1 + e);
                    // The cap at 1 matters for small e, where the quotient exceeds 1 and would
                    // brighten the pixel. For hx = 5·O and e = 4, L is 1.609, the factor 0.416 and
                    // t1 about 2.66·O.
                    const float t1 = O + (hx - O) * std::min((1.75f * L / (L + 1) + 1) / (e + 1), 1.0f);
                    const float d = std::max(t1 - knee, 0.0f);
                    // A soft shoulder above 2.5·O with slope 1 at the knee, approaching but not
                    // reaching 4.5·O. A t1 of 4.5·O becomes 3.5·O.
                    const float t2 = t1 - d + span * d / (span + d);
                    // Beyond 50 the result is drawn towards O, keeping 15% of its distance at 100.
                    // All branches tend to O as hx does, so k tends to 1 and no edge shows at the
                    // threshold.
                    const float t3 = f < 1 ? hx + (t2 - hx) * f : t2 - s * (t2 - O);
                    const float k = t3 / hx;
                    for (int64_t c = 0; c < channels; ++c) {
                        auto& sample = out[static_cast<size_t>(c * plane + i)];
                        // Scaling the distance from one common sky level by the same k preserves
                        // the ratios between channels above the sky, and with them the colour.
                        if (std::isfinite(sample)) sample = sky + k * (sample - sky);
                    }
                }
            }
        });

        // Removing an earlier QZHDRCMP card keeps a second compression from leaving two of them.
        result.cards = FITS::keepingCards(
            image_.cards, [](std::string_view keyword) { return keyword != "QZSTRET" && keyword != "QZHDRCMP"; });
        std::string card = FITSCards::valueCard("QZHDRCMP", "T", " / Nonlinear local highlight compression");
        // FITS header cards are exactly 80 characters, padded with spaces.
        card.resize(80, ' ');
        result.cards.push_back(std::move(card));
        return result;
    }

    const FITS& image_;
    PixelValues value_;
    float a_;
    double amount_;
    float m_ = 0;
    float O_ = 0;
};

}  // namespace

// An amount of 0 returns the image as it came, without levels being measured or a card added. The
// negated range tests also reject NaN.
FITS compressHDRHighlights(const FITS& image, float referenceWhite, double amount) {
    if (!(std::isfinite(referenceWhite) && referenceWhite > 0))
        throw HDRError("No hay una escala de señal válida para comprimir el HDR.");
    if (!(amount >= 0 && amount <= 100)) throw HDRError("Compresión HDR fuera de rango.");
    if (amount == 0) return image;
    return HighlightCompression(image, referenceWhite, amount).run();
}

void saveCompressedFITS(const std::filesystem::path& path, const HDRSession& session, const FITS& image,
                        double amount) {
    const float white = session.referenceWhite;
    savePreparedCompressedFITS(path, compressHDRHighlights(image, white, amount), white, amount);
}

// Nothing is compressed here: the image must already have been through compression with this same
// amount, which only selects the history text. Truncation makes 62.9 read as 62%, where formatting
// alone would round to 63%.
void savePreparedCompressedFITS(const std::filesystem::path& path, const FITS& image, float referenceWhite,
                                double amount) {
    const std::string history =
        amount != 0
            ? fmt::format("Local HDR highlight compression {:.0f}%. Sky retains linear scaling.", std::trunc(amount))
            : "HDR fusion without local highlight compression.";
    image.save(path, {.history = history, .referenceWhite = referenceWhite, .preserveLong = false});
}

}  // namespace tarvo

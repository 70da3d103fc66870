#include "stacking/stack_preview.h"

#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "platform/vector_lanes.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvo {

namespace {

constexpr float noData = std::numeric_limits<float>::quiet_NaN();
constexpr int64_t rowsPerHand = 4;
constexpr int mostWorkers = 6;
// A worker is woken for each so many samples of a loop: one that wakes more
// than its work keeps busy spends more time waking and waiting than it
// saves, and takes cores from the run the pictures are drawn beside.
constexpr int64_t samplesPerWorker = 262'144;
constexpr int64_t levelSamples = 95'000;
constexpr int64_t renderSamplesPerCheck = 16'384;
constexpr int64_t renderRowsPerCheck = 128;
// Luminance weights of red, green and blue in the display.
constexpr float lumaRed = 0.23f;
constexpr float lumaGreen = 0.59f;
constexpr float lumaBlue = 0.18f;

// The crop's first column or row: the focus rounded, half the crop back,
// kept inside the image.
int64_t cropOrigin(int64_t size, int64_t crop, double focus) {
    const double centre = std::round(static_cast<double>(size - 1) * focus);
    const double bounded = std::isfinite(centre) ? std::clamp(centre, 0.0, static_cast<double>(size)) : 0.0;
    const int64_t origin = std::min(static_cast<int64_t>(bounded) - crop / 2, size - crop);
    return std::max<int64_t>(origin, 0);
}

int64_t evenBelow(int64_t v) { return v - (v & 1); }

// One source box per output pixel.
class Sampler {
public:
    Sampler(const FITS& image, int64_t limit, const StackSampleOptions& options, std::vector<float> storage)
        : image_(image), pattern_(options.renderBayer ? BayerPattern::of(image) : std::nullopt) {
        const int64_t w = image.width;
        const int64_t h = image.height;
        cropWidth_ = w;
        cropHeight_ = h;
        if (options.center) cropWidth_ = cropHeight_ = std::min({w, std::max<int64_t>(limit, 1), h});
        x0_ = cropOrigin(w, cropWidth_, options.focus.x);
        y0_ = cropOrigin(h, cropHeight_, options.focus.y);
        scale_ = std::max(
            static_cast<double>(std::max(cropWidth_, cropHeight_)) / static_cast<double>(std::max<int64_t>(limit, 1)),
            1.0);
        raster_.width =
            std::max<int64_t>(1, static_cast<int64_t>(std::round(static_cast<double>(cropWidth_) / scale_)));
        raster_.height =
            std::max<int64_t>(1, static_cast<int64_t>(std::round(static_cast<double>(cropHeight_) / scale_)));
        raster_.channels = pattern_ ? 3 : image.channels;
        raster_.pixels = std::move(storage);
        // Every output pixel is written by its row, NaN where no sample reaches it.
        raster_.pixels.resize(static_cast<size_t>(raster_.plane() * raster_.channels));
        // Every output row averages the same columns.
        const auto n = static_cast<size_t>(raster_.width);
        columns_ = {std::vector<int64_t>(n), std::vector<int64_t>(n)};
        for (size_t j = 0; j < n; ++j) {
            const int64_t c0 =
                std::min(cropWidth_ - 1, static_cast<int64_t>(std::floor(scale_ * static_cast<double>(j))));
            const int64_t c1 = std::max(
                c0 + 1, std::min(cropWidth_, static_cast<int64_t>(std::floor(scale_ * static_cast<double>(j + 1)))));
            columns_.first[j] = x0_ + c0;
            columns_.end[j] = x0_ + c1;
        }
        // Boxes of one or two columns: one of a second column takes it, one
        // of a single column reads its first again and leaves it out.
        if (!pattern_ && scale_ > 1 && scale_ <= 2) {
            second_.resize(n);
            takesSecond_.resize(n);
            for (size_t j = 0; j < n; ++j) {
                const bool wide = columns_.end[j] - columns_.first[j] > 1;
                second_[j] = columns_.first[j] + (wide ? 1 : 0);
                takesSecond_[j] = wide ? -1 : 0;
            }
        }
        // A mosaic's boxes take whole 2 × 2 cells: pairs of columns from the
        // first while one starts at or before the box's last.
        if (pattern_ && scale_ > 1) {
            cells_ = {std::vector<int64_t>(n), std::vector<int64_t>(n)};
            for (size_t j = 0; j < n; ++j) {
                const int64_t first = std::min(w - 2, evenBelow(columns_.first[j]));
                const int64_t last = std::max(first, std::min(w - 2, evenBelow(columns_.end[j] - 1)));
                cells_.first[j] = first;
                cells_.end[j] = first + 2 * ((last - first) / 2 + 1);
            }
        }
    }

    StackRaster run() {
        if (image_.width < 1 || image_.height < 1 || !image_.hasPixels()) {
            std::ranges::fill(raster_.pixels, noData);
            return std::move(raster_);
        }
        // One loop over every row, so that the workers meet once a picture;
        // each hand of rows looks for a cancellation first.
        parallelFor(raster_.height,
                    [&](Range range) {
                        checkCancellation();
                        for (const auto r : range) row(r);
                    },
                    {.maxWorkers = previewWorkers(cropWidth_ * cropHeight_ * image_.channels), .grain = rowsPerHand});
        return std::move(raster_);
    }

private:
    // The crop columns each output pixel of a row averages: [first, end).
    struct Columns {
        std::vector<int64_t> first;
        std::vector<int64_t> end;
    };

    // Output row i is the picture's i-th row from the top: the crop is read
    // from its last stored row down.
    void row(int64_t i) {
        const double a = scale_;
        const int64_t h = raster_.height;
        const int64_t r0 =
            std::min(cropHeight_ - 1, static_cast<int64_t>(std::floor(a * static_cast<double>(h - 1 - i))));
        const int64_t r1 =
            std::max(r0 + 1, std::min(cropHeight_, static_cast<int64_t>(std::floor(a * static_cast<double>(h - i)))));
        const auto n = static_cast<size_t>(raster_.width);
        const int64_t out = i * raster_.width;
        if (!pattern_ && scale_ == 1) return copied(y0_ + r0, out);
        if (!pattern_)
            plain(y0_ + r0, y0_ + r1, out);
        else if (scale_ > 1)
            reducedMosaic(y0_ + r0, y0_ + r1, out);
        else
            for (size_t j = 0; j < n; ++j) fullMosaic(columns_.first[j], y0_ + r0, out + static_cast<int64_t>(j));
    }

    // At 1:1 each box is one sample: the row as it is, NaN where it is not finite.
    void copied(int64_t y, int64_t out) {
        for (int64_t c = 0; c < image_.channels; ++c) {
            const float* samples = image_.row(c, y).data() + x0_;
            float* plane = raster_.pixels.data() + c * raster_.plane() + out;
            for (int64_t j = 0; j < raster_.width; ++j)
                plane[j] = pick(finiteBits(std::bit_cast<uint32_t>(samples[j])), samples[j], noData);
        }
    }

    // The boxes of a row are summed a source row at a time across all of
    // them, each in the order of its own rows and columns, so that the sums
    // of neighbouring boxes run side by side rather than one after another.
    void plain(int64_t y0, int64_t y1, int64_t out) {
        const Columns& columns = columns_;
        const size_t n = columns.first.size();
        std::vector<float> sums(n);
        std::vector<float> counts(n);
        for (int64_t c = 0; c < image_.channels; ++c) {
            std::ranges::fill(sums, 0.0f);
            std::ranges::fill(counts, 0.0f);
            for (int64_t y = y0; y < y1; ++y) {
                const float* samples = image_.row(c, y).data();
                if (scale_ <= 2) {
                    addNarrow(samples, sums, counts);
                    continue;
                }
                for (size_t j = 0; j < n; ++j) {
                    float sum = sums[j];
                    float count = counts[j];
                    for (int64_t x = columns.first[j]; x < columns.end[j]; ++x) {
                        const float v = samples[x];
                        if (!std::isfinite(v)) continue;
                        sum += v;
                        count += 1;
                    }
                    sums[j] = sum;
                    counts[j] = count;
                }
            }
            storeMeans(sums, counts, raster_.pixels.data() + c * raster_.plane() + out);
        }
    }

    // Each box's mean, NaN where no sample was finite.
    static void storeMeans(const std::vector<float>& sums, const std::vector<float>& counts, float* out) {
        const size_t n = sums.size();
        size_t j = 0;
        const FloatLanes one = FloatLanes{} + 1.0f;
        for (; j + 4 <= n; j += 4) {
            const FloatLanes count = loadLanes(counts.data() + j);
            const IntLanes some = count > 0;
            const FloatLanes mean = loadLanes(sums.data() + j) / select(some, count, one);
            storeLanes(out + j, select(some, mean, FloatLanes{} + noData));
        }
        for (; j < n; ++j) out[j] = counts[j] > 0 ? sums[j] / counts[j] : noData;
    }

    // A row's samples into boxes of one or two columns, as the loop over a
    // box's columns adds them, four boxes at a time and without a branch: a
    // sample that is not finite, or a second column that the box lacks,
    // adds 0, which changes no sum (one that starts at +0 never becomes −0).
    void addNarrow(const float* samples, std::vector<float>& sums, std::vector<float>& counts) const {
        const size_t n = sums.size();
        const int64_t* first = columns_.first.data();
        const int64_t* second = second_.data();
        const FloatLanes one = FloatLanes{} + 1.0f;
        const FloatLanes zero{};
        size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            const FloatLanes a{samples[first[j]], samples[first[j + 1]], samples[first[j + 2]], samples[first[j + 3]]};
            const FloatLanes b{samples[second[j]], samples[second[j + 1]], samples[second[j + 2]],
                               samples[second[j + 3]]};
            const IntLanes takeFirst = ~notFinite(a);
            IntLanes takeSecond;
            std::memcpy(&takeSecond, takesSecond_.data() + j, sizeof(takeSecond));
            takeSecond &= ~notFinite(b);
            FloatLanes sum = loadLanes(sums.data() + j) + select(takeFirst, a, zero);
            sum += select(takeSecond, b, zero);
            storeLanes(sums.data() + j, sum);
            storeLanes(counts.data() + j,
                       loadLanes(counts.data() + j) + (select(takeFirst, one, zero) + select(takeSecond, one, zero)));
        }
        for (; j < n; ++j) {
            const float a = samples[first[j]];
            const float b = samples[second[j]];
            const bool takeFirst = finiteBits(std::bit_cast<uint32_t>(a));
            const bool takeSecond = takesSecond_[j] != 0 && finiteBits(std::bit_cast<uint32_t>(b));
            float sum = sums[j] + pick(takeFirst, a, 0.0f);
            sum += pick(takeSecond, b, 0.0f);
            sums[j] = sum;
            counts[j] += static_cast<float>(takeFirst) + static_cast<float>(takeSecond);
        }
    }

    // Whole 2 × 2 cells, each sample to its colour, in the same order.
    void reducedMosaic(int64_t y0, int64_t y1, int64_t out) {
        const int64_t h = image_.height;
        const int64_t rowStart = std::min(h - 2, evenBelow(y0));
        const int64_t rowEnd = std::max(rowStart, std::min(h - 2, evenBelow(y1 - 1)));
        const Columns& cells = cells_;
        const size_t n = cells.first.size();
        std::array<std::vector<float>, 3> sums;
        std::array<std::vector<float>, 3> counts;
        for (size_t c = 0; c < 3; ++c) {
            sums[c].assign(n, 0.0f);
            counts[c].assign(n, 0.0f);
        }
        for (int64_t y = rowStart; y <= rowEnd; y += 2) {
            for (int64_t dy = 0; dy < 2; ++dy) {
                const float* samples = image_.row(0, y + dy).data();
                // Along a row the colour follows the column's parity.
                const std::array<size_t, 2> colour{static_cast<size_t>(pattern_->colorAt(0, y + dy)),
                                                   static_cast<size_t>(pattern_->colorAt(1, y + dy))};
                for (size_t j = 0; j < n; ++j) {
                    for (int64_t x = cells.first[j]; x < cells.end[j]; ++x) {
                        const float v = samples[x];
                        if (!std::isfinite(v)) continue;
                        const size_t k = colour[static_cast<size_t>(x & 1)];
                        sums[k][j] += v;
                        counts[k][j] += 1;
                    }
                }
            }
        }
        for (size_t c = 0; c < 3; ++c)
            storeMeans(sums[c], counts[c], raster_.pixels.data() + static_cast<int64_t>(c) * raster_.plane() + out);
    }

    // One sample per output pixel: its own colour as it is, the others from
    // the 3 × 3 neighbourhood.
    void fullMosaic(int64_t x, int64_t y, int64_t out) {
        std::array<float, 3> sum{};
        std::array<float, 3> count{};
        for (int64_t v = std::max<int64_t>(0, y - 1); v <= std::min(image_.height - 1, y + 1); ++v) {
            const auto samples = image_.row(0, v);
            for (int64_t u = std::max<int64_t>(0, x - 1); u <= std::min(image_.width - 1, x + 1); ++u) {
                const float s = samples[static_cast<size_t>(u)];
                if (!std::isfinite(s)) continue;
                const auto colour = static_cast<size_t>(pattern_->colorAt(u, v));
                sum[colour] += s;
                count[colour] += 1;
            }
        }
        const float own = image_.row(0, y)[static_cast<size_t>(x)];
        const auto ownColour = static_cast<size_t>(pattern_->colorAt(x, y));
        for (size_t c = 0; c < 3; ++c) {
            float value = count[c] > 0 ? sum[c] / count[c] : noData;
            if (c == ownColour && std::isfinite(own)) value = own;
            raster_.pixels[c * static_cast<size_t>(raster_.plane()) + static_cast<size_t>(out)] = value;
        }
    }

    const FITS& image_;
    std::optional<BayerPattern> pattern_;
    int64_t cropWidth_ = 0;
    int64_t cropHeight_ = 0;
    int64_t x0_ = 0;
    int64_t y0_ = 0;
    double scale_ = 1;
    StackRaster raster_;
    Columns columns_;
    // For a plane's boxes of one or two columns: the second column each
    // reads, and -1 where it takes it.
    std::vector<int64_t> second_;
    std::vector<int32_t> takesSecond_;
    Columns cells_;  // of a mosaic's boxes
};

// The finite values of a plane at every step-th index.
std::vector<float> sparseValues(std::span<const float> plane, int64_t step) {
    std::vector<float> values;
    values.reserve(plane.size() / static_cast<size_t>(step) + 1);
    for (size_t i = 0; i < plane.size(); i += static_cast<size_t>(step))
        if (std::isfinite(plane[i])) values.push_back(plane[i]);
    return values;
}

// quantile() of the values as if they were sorted, found by selection: the
// element at that index of the sorted list is the same whichever way it is found.
float selected(std::vector<float>& values, double q) {
    if (values.empty()) return 0;
    const auto n = static_cast<int64_t>(values.size());
    const auto index = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(n - 1) * q), 0, n - 1);
    std::ranges::nth_element(values, values.begin() + index);
    return values[static_cast<size_t>(index)];
}

// The same where the values are already split about the element at
// `split`, as selection leaves them: only the side that holds the index is
// looked at.
float selectedBeside(std::vector<float>& values, int64_t split, double q) {
    const auto n = static_cast<int64_t>(values.size());
    const auto index = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(n - 1) * q), 0, n - 1);
    const auto at = values.begin() + index;
    if (index < split) std::nth_element(values.begin(), at, values.begin() + split);
    if (index > split) std::nth_element(values.begin() + split + 1, at, values.end());
    return *at;
}

double middleOf(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double keywordNumber(const FITS& image, std::string_view keyword, double otherwise) {
    const auto* text = image.value(keyword);
    if (!text) return otherwise;
    return parseDouble(FITS::numericValue(*text)).value_or(otherwise);
}

}  // namespace

int previewWorkers(int64_t samples) {
    return static_cast<int>(std::clamp<int64_t>(samples / samplesPerWorker, 1, mostWorkers));
}

StackRaster StackRaster::sample(const FITS& image, int64_t limit, const StackSampleOptions& options) {
    return Sampler(image, limit, options, {}).run();
}

StackRaster StackRaster::sample(const FITS& image, int64_t limit, const StackSampleOptions& options,
                                std::vector<float> storage) {
    return Sampler(image, limit, options, std::move(storage)).run();
}

StackRaster StackRaster::centreCrop(int64_t limit) const {
    const int64_t side = std::min({width, std::max<int64_t>(limit, 1), height});
    const int64_t x0 = cropOrigin(width, side, 0.5);
    const int64_t y0 = cropOrigin(height, side, 0.5);
    StackRaster crop{side, side, channels, std::vector<float>(static_cast<size_t>(side * side * channels))};
    // The crop's rows are read from its last stored row down, as the raster's are.
    const int64_t top = height - y0 - side;
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t i = 0; i < side; ++i)
            std::copy_n(pixels.begin() + c * plane() + (top + i) * width + x0, side,
                        crop.pixels.begin() + c * crop.plane() + i * side);
    return crop;
}

StackDisplayLevels StackRaster::displayLevels() const {
    const int64_t p = plane();
    const int64_t step = std::max<int64_t>(1, p / levelSamples);
    const auto planeOf = [&](int64_t c) {
        return std::span(pixels).subspan(static_cast<size_t>(c * p), static_cast<size_t>(p));
    };
    std::vector<double> medians;
    std::vector<double> spreads;
    std::vector<float> lows;  // the 0.16 quantile of each channel
    for (int64_t c = 0; c < channels; ++c) {
        auto values = sparseValues(planeOf(c), step);
        if (values.empty()) throw HDRError::verbatim("No hay píxeles válidos para la vista previa.");
        const double median = selected(values, 0.5);
        const auto middle = static_cast<int64_t>(static_cast<double>(values.size() - 1) * 0.5);
        medians.push_back(median);
        spreads.push_back(std::max(static_cast<double>(selectedBeside(values, middle, 0.995)) - median, 0.0));
        lows.push_back(selectedBeside(values, middle, 0.16));
    }
    if (channels < 1) throw HDRError::verbatim("No hay píxeles válidos para la vista previa.");
    const double reference = middleOf(spreads);
    std::vector<double> gains;
    std::vector<double> noises;
    for (int64_t c = 0; c < channels; ++c) {
        const double spread = spreads[static_cast<size_t>(c)];
        const double gain = spread > 0 && reference > 0 ? std::clamp(reference / spread, 0.5, 2.0) : 1.0;
        gains.push_back(gain);
        noises.push_back(std::max(gain * (medians[static_cast<size_t>(c)] - lows[static_cast<size_t>(c)]), 0.0));
    }
    const double noise = middleOf(noises);

    std::vector<float> luminance;
    luminance.reserve(static_cast<size_t>(p / step + 1));
    for (int64_t i = 0; i < p; i += step) {
        double value;
        const auto at = [&](int64_t c) {
            return (static_cast<double>(pixels[static_cast<size_t>(c * p + i)]) - medians[static_cast<size_t>(c)]) *
                   gains[static_cast<size_t>(c)];
        };
        if (channels == 3)
            value = 0.23 * at(0) + 0.59 * at(1) + 0.18 * at(2);
        else
            value = at(0);
        const auto stored = static_cast<float>(value);
        if (std::isfinite(stored)) luminance.push_back(stored);
    }
    const double high = selected(luminance, 0.9995);
    const double white = std::max(std::max(3 * reference, high), 1e-10);
    const double pedestal = std::max(0.004 * white, std::min(0.3 * white, 2.8 * noise));

    const size_t g = channels == 3 ? 1 : 0;
    const size_t b = channels == 3 ? 2 : 0;
    return {.red = {medians[0], gains[0]},
            .green = {medians[g], gains[g]},
            .blue = {medians[b], gains[b]},
            .pedestal = pedestal,
            .range = white + pedestal};
}

StackRaster StackRaster::flattenedBackground(int64_t columns, int64_t rows) const {
    const int64_t w = width;
    const int64_t h = height;
    if (w < 4 * columns || h < 4 * rows || channels < 1) return *this;
    StackRaster result = *this;
    std::vector<float> cells(static_cast<size_t>(columns * rows));
    std::vector<float> values;
    for (int64_t c = 0; c < channels; ++c) {
        const float* in = pixels.data() + c * plane();
        float* out = result.pixels.data() + c * plane();
        std::vector<float> finiteCells;
        for (int64_t u = 0; u < rows; ++u) {
            for (int64_t v = 0; v < columns; ++v) {
                values.clear();
                for (int64_t y = u * h / rows; y < (u + 1) * h / rows; ++y)
                    for (int64_t x = v * w / columns; x < (v + 1) * w / columns; ++x)
                        if (std::isfinite(in[y * w + x])) values.push_back(in[y * w + x]);
                std::ranges::sort(values);
                const float cell = values.empty() ? noData : quantile(values, 0.5);
                cells[static_cast<size_t>(u * columns + v)] = cell;
                if (std::isfinite(cell)) finiteCells.push_back(cell);
            }
        }
        if (finiteCells.empty()) continue;
        std::ranges::sort(finiteCells);
        const float fill = finiteCells[finiteCells.size() / 2];
        for (auto& cell : cells)
            if (!std::isfinite(cell)) cell = fill;
        for (int64_t y = 0; y < h; ++y) {
            const double gy =
                std::clamp((static_cast<double>(y) + 0.5) / static_cast<double>(h) * static_cast<double>(rows) - 0.5,
                           0.0, static_cast<double>(rows - 1));
            const auto v0 = static_cast<int64_t>(gy);
            const int64_t v1 = std::min(v0 + 1, rows - 1);
            const double fy = gy - static_cast<double>(v0);
            for (int64_t x = 0; x < w; ++x) {
                const float value = in[y * w + x];
                if (!std::isfinite(value)) continue;
                const double gx = std::clamp(
                    (static_cast<double>(x) + 0.5) / static_cast<double>(w) * static_cast<double>(columns) - 0.5, 0.0,
                    static_cast<double>(columns - 1));
                const auto u0 = static_cast<int64_t>(gx);
                const int64_t u1 = std::min(u0 + 1, columns - 1);
                const double fx = gx - static_cast<double>(u0);
                const auto cell = [&](int64_t row, int64_t column) {
                    return static_cast<double>(cells[static_cast<size_t>(row * columns + column)]);
                };
                const double background = (cell(v0, u0) * (1 - fx) + cell(v0, u1) * fx) * (1 - fy) +
                                          (cell(v1, u0) * (1 - fx) + cell(v1, u1) * fx) * fy;
                out[y * w + x] =
                    static_cast<float>(static_cast<double>(fill) + (static_cast<double>(value) - background));
            }
        }
    }
    return result;
}

StackDisplayLevels StackDisplayLevels::approaching(const StackDisplayLevels& target, double fraction) const {
    const auto move = [fraction](double from, double to) { return from + (to - from) * fraction; };
    const auto channel = [&](const StackDisplayChannel& from, const StackDisplayChannel& to) {
        return StackDisplayChannel{move(from.sky, to.sky), move(from.gain, to.gain)};
    };
    return {channel(red, target.red), channel(green, target.green), channel(blue, target.blue),
            move(pedestal, target.pedestal), move(range, target.range)};
}

StackDisplayLevels StackDisplayLevels::withSky(const StackDisplayLevels& of) const {
    StackDisplayLevels result = *this;
    result.red.sky = of.red.sky;
    result.green.sky = of.green.sky;
    result.blue.sky = of.blue.sky;
    return result;
}

StackDisplayLevels StackDisplayLevels::storedUnits(const FITS& master) const {
    const double scale = keywordNumber(master, "QZLSCALE", 1);
    if (!std::isfinite(scale) || scale <= 0) return *this;
    const double red0 = keywordNumber(master, FITS::backgroundOffsetKeys[0], 0);
    const bool colour = master.channels > 1;
    const double green0 = colour ? keywordNumber(master, FITS::backgroundOffsetKeys[1], 0) : red0;
    const double blue0 = colour ? keywordNumber(master, FITS::backgroundOffsetKeys[2], 0) : red0;
    StackDisplayLevels result = *this;
    result.red.sky = (red.sky - red0) / scale;
    result.green.sky = (green.sky - green0) / scale;
    result.blue.sky = (blue.sky - blue0) / scale;
    result.pedestal = pedestal / scale;
    result.range = range / scale;
    return result;
}

StackPreview::StackPreview(StackRaster raster_, StackDisplayLevels levels_)
    : id(newUUID()), raster(std::move(raster_)), levels(levels_) {}

StackPreview StackPreview::read(const std::filesystem::path& path, int64_t limit, const StackPreviewOptions& options) {
    const FITS image = FITS::read(path, {.detectSaturation = false});
    StackRaster raster =
        StackRaster::sample(image, limit, {.center = options.center, .focus = options.focus, .renderBayer = true});
    if (options.flattenBackground && !options.center) raster = raster.flattenedBackground(8, 6);
    const StackDisplayLevels levels = options.levels ? options.levels->storedUnits(image) : raster.displayLevels();
    return {std::move(raster), levels};
}

double StackPreview::skyTarget(double stretch) { return std::clamp(stretch * 0.2 / 35, 0.03, 0.45); }

double StackPreview::midtones(double m, double x) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 1;
    return ((m - 1) * x) / ((2 * m - 1) * x - m);
}

std::optional<PreviewImage> StackPreview::render(double stretch) const {
    StackRenderBuffers buffers;
    return render(stretch, buffers);
}

namespace {

// The midtones transfer of two display values side by side, as midtones() takes it for each.
DoubleLanes midtonesLanes(double m, DoubleLanes x) {
    const DoubleLanes curve = ((m - 1) * x) / ((2 * m - 1) * x - m);
    const DoubleLanes one = DoubleLanes{} + 1.0;
    return select(x > 0, select(x >= 1, one, curve), DoubleLanes{});
}

// A display value as a byte: nothing at or below 0, full at 1 and above.
uint8_t toByte(float value) {
    if (!(value > 0)) return 0;
    return static_cast<uint8_t>(std::floor(std::min(value, 1.0f) * 255));
}

// toByte() of four values; for a value in (0, 255] truncation is the floor.
IntLanes toBytes(FloatLanes value) {
    const FloatLanes clipped = select(FloatLanes{} + 1.0f < value, FloatLanes{} + 1.0f, value);
    const IntLanes scaled = __builtin_convertvector(clipped * 255.0f, IntLanes);
    return select(value > 0, scaled, IntLanes{});
}

// The transfer from a channel's values to its display values.
struct DisplayTransfer {
    double sky;
    double gain;
    double pedestal;
    double range;
    double m;

    float operator()(float v) const {
        const double t = (pedestal + gain * (static_cast<double>(v) - sky)) / range;
        return std::isfinite(v) ? static_cast<float>(StackPreview::midtones(m, t)) : 0.0f;
    }

    // The same for four values, lane by lane.
    FloatLanes operator()(FloatLanes v) const {
        FloatLanes out;
        for (size_t half = 0; half < 2; ++half) {
            const DoubleLanes x{static_cast<double>(v[2 * half]), static_cast<double>(v[2 * half + 1])};
            const DoubleLanes t = (pedestal + gain * (x - sky)) / range;
            const DoubleLanes shown = midtonesLanes(m, t);
            out[2 * half] = static_cast<float>(shown[0]);
            out[2 * half + 1] = static_cast<float>(shown[1]);
        }
        return select(notFinite(v), FloatLanes{}, out);
    }

    void apply(const float* in, float* out, int64_t count) const {
        int64_t s = 0;
        for (; s + 4 <= count; s += 4) storeLanes(out + s, (*this)(loadLanes(in + s)));
        for (; s < count; ++s) out[s] = (*this)(in[s]);
    }
};

// One row of a colour picture: each channel the pixel's luminance plus the
// mean chroma of its 3 × 3 neighbourhood, clipped at the edges. The sums are
// column sums of the rows, then of three columns, each from 0 in order.
void colourRow(int64_t y, int64_t w, int64_t h, const float* luma, const float* display, float* columns,
               uint8_t* bytes) {
    const int64_t p = w * h;
    const int64_t y0 = std::max<int64_t>(0, y - 1);
    const int64_t y1 = std::min(h - 1, y + 1);
    const auto rows = static_cast<float>(y1 - y0 + 1);
    const float* lumaRow = luma + y * w;
    uint8_t* out = bytes + 4 * y * w;
    for (int64_t c = 0; c < 3; ++c) {
        // The chroma of a sample: its display value less its luminance.
        const float* plane = display + c * p;
        int64_t x = 0;
        for (; x + 4 <= w; x += 4) {
            FloatLanes sum{};
            for (int64_t v = y0; v <= y1; ++v) sum += loadLanes(plane + v * w + x) - loadLanes(luma + v * w + x);
            storeLanes(columns + x, sum);
        }
        for (; x < w; ++x) {
            float sum = 0;
            for (int64_t v = y0; v <= y1; ++v) sum += plane[v * w + x] - luma[v * w + x];
            columns[x] = sum;
        }
        const auto edge = [&](int64_t at) {
            const int64_t x0 = std::max<int64_t>(0, at - 1);
            const int64_t x1 = std::min(w - 1, at + 1);
            float sum = 0;
            for (int64_t u = x0; u <= x1; ++u) sum += columns[u];
            const float mean = sum / (rows * static_cast<float>(x1 - x0 + 1));
            out[4 * at + c] = toByte(lumaRow[at] + mean);
        };
        edge(0);
        const float inner = rows * 3.0f;
        x = 1;
        for (; x + 4 <= w - 1; x += 4) {
            FloatLanes sum{};
            sum += loadLanes(columns + x - 1);
            sum += loadLanes(columns + x);
            sum += loadLanes(columns + x + 1);
            const IntLanes shown = toBytes(loadLanes(lumaRow + x) + sum / inner);
            for (size_t lane = 0; lane < 4; ++lane)
                out[4 * (x + static_cast<int64_t>(lane)) + c] = static_cast<uint8_t>(shown[lane]);
        }
        for (; x < w; ++x) edge(x);
    }
}

}  // namespace

std::optional<PreviewImage> StackPreview::render(double stretch, StackRenderBuffers& buffers) const {
    const int64_t p = raster.plane();
    const int64_t channels = raster.channels == 3 ? 3 : 1;
    const double skyShare = std::clamp(levels.pedestal / levels.range, 1e-6, 0.9);
    const double m = midtones(skyTarget(stretch), std::isfinite(skyShare) ? skyShare : 1e-6);
    const StackDisplayChannel* channelLevels[3] = {&levels.red, &levels.green, &levels.blue};
    std::atomic<bool> cancelled = false;

    // Every value of the buffers is written before it is read.
    auto& display = buffers.display;
    display.resize(static_cast<size_t>(channels * p));
    const int64_t chunks = (channels * p + renderSamplesPerCheck - 1) / renderSamplesPerCheck;
    parallelFor(chunks,
                [&](Range range) {
                    for (const auto chunk : range) {
                        if (cancellationRequested()) cancelled = true;
                        if (cancelled) return;
                        const int64_t first = chunk * renderSamplesPerCheck;
                        const int64_t stop = std::min(channels * p, first + renderSamplesPerCheck);
                        // A chunk may cross from one channel into the next.
                        for (int64_t from = first; from < stop;) {
                            const int64_t c = from / p;
                            const int64_t until = std::min(stop, (c + 1) * p);
                            const DisplayTransfer transfer{channelLevels[c]->sky, channelLevels[c]->gain,
                                                           levels.pedestal, levels.range, m};
                            transfer.apply(raster.pixels.data() + from, display.data() + from, until - from);
                            from = until;
                        }
                    }
                },
                {.maxWorkers = previewWorkers(channels * p), .grain = 1});
    if (cancelled) return std::nullopt;

    const int64_t w = raster.width;
    const int64_t h = raster.height;
    auto& bytes = buffers.bytes;
    bytes.assign(static_cast<size_t>(4 * p), 255);
    // Rows in blocks, the task's cancellation looked at before each.
    const auto byRows = [&](const auto& row) {
        for (int64_t start = 0; start < h; start += renderRowsPerCheck) {
            if (cancellationRequested()) return false;
            parallelFor(std::min(renderRowsPerCheck, h - start),
                        [&](Range rows) {
                            for (const auto r : rows) row(start + r);
                        },
                        {.maxWorkers = previewWorkers(channels * p), .grain = 8});
        }
        return true;
    };
    if (channels == 1) {
        const bool done = byRows([&](int64_t y) {
            for (int64_t i = y * w; i < (y + 1) * w; ++i)
                std::fill_n(bytes.begin() + 4 * i, 3, toByte(display[static_cast<size_t>(i)]));
        });
        if (!done) return std::nullopt;
        return makePreviewImage(w, h, bytes);
    }

    // Colour keeps the luminance of each pixel and smooths its chroma over
    // the 3 × 3 neighbourhood.
    auto& luma = buffers.luma;
    luma.resize(static_cast<size_t>(p));
    parallelFor(p,
                [&](Range range) {
                    const auto of = [](auto r, auto g, auto b) { return lumaRed * r + lumaGreen * g + lumaBlue * b; };
                    const float* d = display.data();
                    int64_t i = range.start;
                    for (; i + 4 <= range.stop; i += 4)
                        storeLanes(luma.data() + i,
                                   of(loadLanes(d + i), loadLanes(d + p + i), loadLanes(d + 2 * p + i)));
                    for (; i < range.stop; ++i) luma[static_cast<size_t>(i)] = of(d[i], d[p + i], d[2 * p + i]);
                },
                {.maxWorkers = previewWorkers(channels * p), .grain = 16'384});
    const bool done = byRows([&](int64_t y) {
        thread_local std::vector<float> columns;
        columns.resize(static_cast<size_t>(w));
        colourRow(y, w, h, luma.data(), display.data(), columns.data(), bytes.data());
    });
    if (!done) return std::nullopt;
    return makePreviewImage(w, h, bytes);
}

std::future<StackPreview> loadStackPreview(
    std::filesystem::path path, int64_t limit, StackPreviewOptions options,
    std::stop_token stop) {  // NOLINT(performance-unnecessary-value-param): copied into the task
    return std::async(std::launch::async, [path = std::move(path), limit, options, stop = std::move(stop)] {
        const CancellationScope scope(stop);
        return StackPreview::read(path, limit, options);
    });
}

}  // namespace tarvo

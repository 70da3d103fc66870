// Planes of a CRX frame with wavelet levels: subbands decoded, multiplied by
// their quantisation steps and rebuilt with the inverse of the reversible
// 5/3 integer wavelet, edge values repeated at both ends.

#include "raw/crx_wavelet.h"

#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "raw/crx_band_decoder.h"

#include <algorithm>
#include <cstdlib>

namespace tarvo::CRXWavelet {

namespace {

constexpr int64_t qSteps[6] = {40, 45, 51, 57, 64, 72};
constexpr int64_t largestStep = 0x168000;
constexpr int64_t rowsPerCheck = 256;
constexpr int qpLargestK = 7;
constexpr int lineQuantLimit = 8;

// Keeps the low 32 bits, so values outside the range wrap round: 2^31 becomes -2^31. Callers add
// in 64 bits first, as signed 32-bit overflow would be undefined.
int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t wrappedProduct(int32_t a, int64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

[[noreturn]] void damaged(const CRXFrame& frame) { throw HDRError("%@: datos CR3 dañados.", frame.name); }

// The step of a parameter the file gave, which must stay within 32 bits.
int64_t checkedStep(int64_t q, const CRXFrame& frame) {
    // The step of parameter 189 is 57 << 25, which still fits a signed 32-bit value; that of 190
    // would be 64 << 25 = 2^31, which does not.
    if (q > largestParameter) damaged(frame);
    return step(q);
}

// The map of quantisation parameters over a tile: one per 8 columns and 2 rows.
std::vector<int32_t> parameterMap(const CRXFrame::Tile& tile, const CRXFrame& frame, int64_t qpWidth,
                                  int64_t qpHeight) {
    CRXBits bits(frame.bytes.data() + tile.qpOffset, tile.qpSize, frame.name);
    // Two rows used in turns as the current and the previous one. Cell 0 is a border left of the
    // map, so map column j sits in cell j + 1.
    std::vector<int32_t> lines[2] = {std::vector<int32_t>(static_cast<size_t>(qpWidth + 2), 0),
                                     std::vector<int32_t>(static_cast<size_t>(qpWidth + 2), 0)};
    std::vector<int32_t> map(static_cast<size_t>(qpWidth * qpHeight));
    int k = 0;
    for (int64_t r = 0; r < qpHeight; ++r) {
        int32_t* c = lines[r % 2].data();
        const int32_t* p = lines[(r + 1) % 2].data();
        if (r == 0) {
            c[0] = 0;
            for (int64_t j = 0; j < qpWidth; ++j) {
                const uint32_t v = bits.code(k, 23, 8);
                c[j + 1] = wrapped(int64_t{c[j]} + crxSigned(v));
                k = crxPredictK(k, v, qpLargestK);
            }
        } else {
            c[0] = p[1];
            for (int64_t j = 0; j < qpWidth; ++j) {
                const int32_t prediction = crxMedian(c[j], p[j + 1], p[j]);
                const uint32_t v = bits.code(k, 23, 8);
                c[j + 1] = wrapped(int64_t{prediction} + crxSigned(v));
                // k follows both the code just read and the change coming up in the row above: v =
                // 4 with a change of 3 gives (4 + 6) >> 1 = 5. The last column has no further
                // neighbour and uses v alone.
                const int64_t adapted =
                    j < qpWidth - 1 ? (int64_t{v} + 2 * std::abs(int64_t{p[j + 2]} - p[j + 1])) >> 1 : int64_t{v};
                k = crxPredictK(k, adapted, qpLargestK);
            }
        }
        c[qpWidth + 1] = wrapped(int64_t{c[qpWidth]} + 1);
        for (int64_t j = 0; j < qpWidth; ++j)
            map[static_cast<size_t>(r * qpWidth + j)] = wrapped(int64_t{c[j + 1]} + 4);
    }
    return map;
}

// The coefficients of one subband, dequantised.
Matrix band(const CRXFrame::Band& b, bool predictive, int64_t shift, const Matrix* steps, const CRXFrame& frame) {
    Matrix m(b.width, b.height);
    // A band without coded bytes stays a matrix of zeros at its full size, because inverse()
    // compares the sizes of the bands.
    if (b.size < 1 || b.width < 1) return m;
    CRXBandDecoder decoder(b, frame.bytes, predictive, frame.name);
    const bool perLine = b.partial && !steps;
    int64_t q = b.qParam;
    int kq = 0;
    for (int64_t v = 0; v < b.height; ++v) {
        if (perLine) {
            const uint32_t w = decoder.qpCode(kq);
            // Updates accumulate down the band, and each is read before its line's coefficients,
            // since both come from the same decoder.
            q += crxSigned(w);
            kq = crxPredictK(kq, w, 0);
            if (kq >= lineQuantLimit) damaged(frame);
        }
        int32_t* row = m.row(v);
        decoder.nextLine(row);
        if (steps) {
            const int32_t* stepRow = steps->row(std::min(v, steps->height - 1));
            for (int64_t i = 0; i < b.width; ++i) {
                // Each matrix column serves 2^shift coefficients, and the last row and column
                // repeat past the edge. With s = 57, qStepMult = 4 and qStepBase = 10 the factor
                // is 10 + (228 >> 3) = 38.
                const int64_t s = stepRow[std::min(steps->width - 1, i >> shift)];
                const int64_t factor = std::clamp<int64_t>(b.qStepBase + ((s * b.qStepMult) >> 3), 1, largestStep);
                row[i] = wrappedProduct(row[i], factor);
            }
        } else if (q < 0 || q > largestParameter) {
            // Parameters below 0 have step 0; those above do not fit 32 bits.
            if (q > largestParameter) damaged(frame);
            std::fill_n(row, b.width, 0);
        } else if (const int64_t f = step(q); f != 1) {
            for (int64_t i = 0; i < b.width; ++i) row[i] = wrappedProduct(row[i], f);
        }
    }
    decoder.finish();
    return m;
}

}  // namespace

int64_t step(int64_t q) {
    // From 36 on the table value is shifted left, below that right: 42 gives 40 << 1 = 80, 30
    // gives 40 >> 1 = 20, and 0 gives 40 >> 6 = 0.
    if (q < 0) return 0;
    if (q < 36) return qSteps[q % 6] >> (6 - q / 6);
    return qSteps[q % 6] << (q / 6 - 6);
}

std::optional<std::vector<Matrix>> quantizers(const CRXFrame::Tile& tile, int64_t levels, const CRXFrame& frame) {
    if (tile.qpSize < 1) return std::nullopt;
    const auto end = checkedAdd(tile.qpOffset, tile.qpSize);
    // parameterMap reads from a bare pointer, so the range must be known to lie within the file
    // before it is called.
    if (!end || *end > static_cast<int64_t>(frame.bytes.size())) damaged(frame);
    const int64_t qpWidth = (tile.width + 7) >> 3;
    const int64_t qpHeight = (tile.height + 1) >> 1;
    const auto map = parameterMap(tile, frame, qpWidth, qpHeight);

    std::vector<Matrix> matrices;
    for (int64_t j = 0; j < levels; ++j) {
        // With 3 levels u is 4, 2 and 1. A tile 10 high has 5 map rows and, at the coarsest level,
        // 2 matrix rows; the second of these averages map row 4 four times, because the last map
        // row repeats past the edge.
        const int64_t u = int64_t{1} << (levels - 1 - j);  // map rows per matrix row
        Matrix m(qpWidth, (tile.height + 2 * u - 1) / (2 * u));
        for (int64_t i = 0; i < m.height; ++i) {
            for (int64_t l = 0; l < qpWidth; ++l) {
                int64_t sum = 0;
                for (int64_t r = 0; r < u; ++r)
                    sum += map[static_cast<size_t>(std::min(u * i + r, qpHeight - 1) * qpWidth + l)];
                m.row(i)[l] = static_cast<int32_t>(checkedStep(sum / u, frame));
            }
        }
        matrices.push_back(std::move(m));
    }
    return matrices;
}

void decode(const CRXFrame::Tile& tile, const CRXFrame::Plane& plane, const CRXFrame& frame,
            const std::function<void(int64_t, const int32_t*)>& emit) {
    const int64_t levels = frame.header.levels;
    const auto steps = quantizers(tile, levels, frame);
    std::vector<Matrix> bands;
    for (size_t c = 0; c < plane.bands.size(); ++c) {
        checkCancellation();
        // Band 0 shares level 0 with bands 1 to 3, and bands 4 to 6 are level 1. A map column
        // spans 8 samples, which with 3 levels is one coefficient at level 0 and four at level 2.
        const int64_t level = c == 0 ? 0 : (static_cast<int64_t>(c) - 1) / 3;
        const int64_t shift = level + 3 - levels;  // coefficients per matrix column: 2^shift
        const Matrix* levelSteps = steps ? &(*steps)[static_cast<size_t>(level)] : nullptr;
        bands.push_back(band(plane.bands[c], c == 0 && plane.partial, shift, levelSteps, frame));
    }
    Matrix image = std::move(bands[0]);
    for (int64_t j = 0; j < levels; ++j) {
        const auto at = [&](int64_t i) -> Matrix& { return bands[static_cast<size_t>(3 * j + i)]; };
        image = inverse(image, at(1), at(2), at(3));
        for (int64_t i = 1; i <= 3; ++i) at(i) = Matrix();  // four planes decode at once: free what is spent
    }
    // inverse() answers mismatched sizes with an empty matrix, which the later passes hand on;
    // this check turns it into an error before any row is emitted.
    if (image.width != tile.width || image.height != tile.height) damaged(frame);
    for (int64_t r = 0; r < image.height; ++r) {
        if (r % rowsPerCheck == 0) checkCancellation();
        emit(r, image.row(r));
    }
}

void lift(const int32_t* low, int64_t n, int64_t lowStride, const int32_t* high, int64_t m, int64_t highStride,
          int32_t* out, int64_t outStride) {
    const auto l = [&](int64_t i) { return int64_t{low[i * lowStride]}; };
    const auto h = [&](int64_t i) { return int64_t{high[i * highStride]}; };
    const auto o = [&](int64_t i) -> int32_t& { return out[i * outStride]; };
    if (m == 0) {
        for (int64_t i = 0; i < n; ++i) o(2 * i) = low[i * lowStride];
        return;
    }
    // Even outputs come first, each from its low value and the two highs around it; at the ends
    // the nearest high counts twice. For lows 10 and 20 and a high of 4 they are 10 - 2 = 8 and 20
    // - 2 = 18.
    o(0) = wrapped(l(0) - (wrapped(2 * h(0) + 2) >> 2));
    for (int64_t i = 1; i < n; ++i)
        o(2 * i) = wrapped(l(i) - (wrapped(h(std::min(i - 1, m - 1)) + h(std::min(i, m - 1)) + 2) >> 2));
    // Odd outputs need the finished even ones on both sides; in the same example the middle value
    // is 4 + ((8 + 18) >> 1) = 17. With m = n the last has no right neighbour and uses its left
    // one twice. The inputs are still read after the first writes, so out must not overlap them.
    for (int64_t i = 0; i < m; ++i) {
        const int64_t next = i + 1 == n ? o(2 * i) : o(2 * i + 2);
        o(2 * i + 1) = wrapped(h(i) + (wrapped(o(2 * i) + next) >> 1));
    }
}

Matrix inverse(const Matrix& low, const Matrix& highX, const Matrix& highY, const Matrix& highXY) {
    const auto pairs = [](int64_t n, int64_t m) { return m == n || m == n - 1; };
    // Sizes that no tile could give leave the plane unbuilt.
    if (highX.height != low.height || highXY.height != highY.height || highY.width != low.width ||
        !pairs(low.width, highX.width) || !pairs(highY.width, highXY.width) || !pairs(low.height, highY.height) ||
        low.width < 1 || low.height < 1)
        return Matrix(0, 0);
    const int64_t width = low.width + highX.width;
    const int64_t height = low.height + highY.height;
    Matrix lows(width, low.height);
    Matrix highs(width, highY.height);
    for (int64_t r = 0; r < low.height; ++r)
        lift(low.row(r), low.width, 1, highX.row(r), highX.width, 1, lows.row(r), 1);
    for (int64_t r = 0; r < highY.height; ++r)
        lift(highY.row(r), highY.width, 1, highXY.row(r), highXY.width, 1, highs.row(r), 1);
    Matrix out(width, height);
    // Columns are joined last, with a stride of one row so that lift steps downwards through the
    // row-major values.
    for (int64_t x = 0; x < width; ++x)
        lift(lows.values.data() + x, low.height, width, highs.values.data() + x, highY.height, width,
             out.values.data() + x, width);
    return out;
}

}  // namespace tarvo::CRXWavelet

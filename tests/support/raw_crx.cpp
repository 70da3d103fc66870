/*
 * Turns a mosaic into a CRX frame and works out the samples a decoder has to give back for it.
 * encodeCRX cuts the mosaic into tiles and four planes, splits each plane with the forward 5/3
 * transform, codes each subband with a fresh BandEncoder, then rebuilds the plane from the
 * subbands as a decoder holds them. Headers and data grow in separate buffers, so size fields
 * start as zero and are patched once their data is written. The Golomb parameter and run index are
 * not stated in the stream, so both must adapt here exactly as in a decoder.
 */
#include "support/raw_crx.h"

#include "support/raw_jpeg.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace tarvo::test {

namespace {

// Extra bits per run index: one full step at index s covers 1 << runBits[s] samples, 1 at s = 0, 4
// at s = 8 and 32768 at s = 31. BandEncoder starts s at 0 and run() keeps it within 0 to 31.
constexpr int runBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                             4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
int64_t runLength(int s) { return int64_t{1} << runBits[s]; }

// Keeps the low 32 bits, so arithmetic wraps modulo 2^32. Forward and inverse lifting wrap alike,
// which lets them cancel exactly even when an intermediate value leaves the int32 range.
int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
// The code whose signed value is r.
uint32_t unsignedOf(int32_t r) {
    // Interleaves the signs so that small magnitudes get small codes: 0, -1, 1, -2 become 0, 1, 2,
    // 3. Negating in 64 bits keeps the lowest int32 in range; it becomes 4294967295.
    return r >= 0 ? static_cast<uint32_t>(r) * 2 : static_cast<uint32_t>(-(int64_t{r}) * 2 - 1);
}
// Moves k towards the size of the value just coded. From k = 3, a v of 2 is below 4 and gives 2, a
// v of 30 (30 >> 3 is 3) gives 4, and a v of 48 gives 5. At k = 0 the lower bound is 0, so k
// cannot go negative. A max of 0 means no cap.
int predictK(int k, int64_t v, int max) {
    const int64_t high = v >> k;
    int next = k - (v < ((int64_t{1} << k) >> 1) ? 1 : 0) + (high > 2 ? 1 : 0) + (high > 5 ? 1 : 0);
    return max != 0 && next > max ? max : next;
}
// The callers pass left, above and above-left. With a = 10 and b = 20, a c of 15 gives 15, while a
// c of 25 gives 10 and a c of 5 gives 20, so the result stays between a and b.
int32_t median(int32_t a, int32_t b, int32_t c) {
    const int32_t lo = std::min(a, b), hi = std::max(a, b);
    if (c >= hi) return lo;
    if (c <= lo) return hi;
    return a + b - c;
}

// Holds only the bits written so far. The adaptive k and s belong to the callers, and whoever owns
// the coder aligns out and reads its bytes.
class Golomb {
public:
    // Writes v >> k as zeros, a one, then the low k bits: 13 with k = 2 is 000 1 01. When the
    // quotient reaches limit, exactly limit zeros and a one announce v itself in escape bits, so v
    // has to fit that many. A reader must use the same limit and escape.
    void code(uint32_t v, int k, int64_t limit = 41, int escape = 21) {
        const int64_t q = v >> k;
        if (q < limit) {
            zeros(q);
            out.put(1, 1);
            out.put(v & ((1u << k) - 1), k);
        } else {
            zeros(limit);
            out.put(1, 1);
            out.put(v, escape);
        }
    }
    void flag(bool bit) { out.put(bit ? 1 : 0, 1); }
    // A run of n coefficients where `remaining` are left, s adapting as a decoder's does.
    void run(int64_t n, int64_t remaining, int& s) {
        // Starts at 1 because the caller's flag has already announced at least one sample; n must
        // not be 0. With s = 0, n = 3 and more left, the bits are 1, 1, 0 and s ends at 1.
        int64_t count = 1;
        while (true) {
            const int64_t f = count + runLength(s);
            // A run that reaches the end of the line is sent as full steps only, even when the
            // last step overshoots, since a reader stops at remaining by itself.
            if (n == remaining || f <= n) {
                flag(true);
                // An overshooting last step leaves s alone, whereas one that lands exactly on the
                // end still raises it. The difference matters because s carries over to the next
                // run.
                if (f > remaining) return;
                if (s < 31) ++s;
                if (f == remaining) return;
                count = f;
                continue;
            }
            flag(false);
            // The rest is below the step length, as f is greater than n here, so it fits in
            // runBits[s] bits. It has to be written before s drops.
            if (runBits[s] > 0) out.put(static_cast<uint32_t>(n - count), runBits[s]);
            if (s > 0) --s;
            return;
        }
    }
    BitWriter out{false};

private:
    void zeros(int64_t n) {
        for (; n > 0; n -= std::min<int64_t>(n, 16)) out.put(0, static_cast<int>(std::min<int64_t>(n, 16)));
    }
};

// Codes the lines of one subband as a decoder reads them.
class BandEncoder {
public:
    // The two line buffers hold sample x at index x + 1. Index 0 is the left neighbour of the
    // first sample, and one more entry lies past the last sample.
    BandEncoder(int64_t width, bool predictive)
        : w_(width), predictive_(predictive), a_(width + 2), b_(width + 2), kLine_(width + 2) {}

    // Codes the next line from top to bottom; target must hold one value per column. The swap
    // makes the line just coded the context above, and the first line has none, so it goes through
    // its own routine.
    void line(const int32_t* target) {
        t_ = target;
        std::swap(previous_, current_);
        if (predictive_)
            first_ ? topLine() : predictedLine();
        else
            first_ ? topRunLine() : runLine();
        first_ = false;
    }
    Golomb g;

private:
    // Counts the samples from x on that equal value, stopping at the line's end; 0 means that the
    // run flag is written as false.
    int64_t sameFrom(int64_t x, int64_t remaining, int32_t value) const {
        int64_t n = 0;
        while (n < remaining && t_[x + n] == value) ++n;
        return n;
    }
    void value(uint32_t v) { g.code(v, k_); }

    // Without a line above, the left sample is the prediction, 0 for the first one. Run mode is
    // entered only where that left value is 0, and the sample that ends a run is coded without a
    // second look for runs.
    void topLine() {
        int32_t* c = current_->data();
        c[0] = 0;
        int64_t x = 0, remaining = w_;
        const auto fromLeft = [&] {
            const uint32_t v = unsignedOf(wrapped(int64_t{t_[x]} - c[x]));
            value(v);
            c[x + 1] = t_[x];
            k_ = predictK(k_, v, 15);
            ++x;
            --remaining;
        };
        while (remaining >= 2) {
            if (c[x] == 0) {
                const int64_t n = sameFrom(x, remaining, c[x]);
                g.flag(n > 0);
                if (n > 0) {
                    g.run(n, remaining, s_);
                    std::fill_n(c + x + 1, n, c[x]);
                    x += n;
                    remaining -= n;
                    if (remaining == 0) break;
                }
            }
            fromLeft();
        }
        // The last sample alone gets no run flag, so it must not enter the loop, which would write
        // one.
        if (remaining == 1) fromLeft();
        c[x + 1] = c[x] + 1;
    }

    // Codes one sample against the line above and steps x. The median is for ordinary samples; in
    // run mode the sample above is the prediction.
    void symbol(int64_t& x, bool useMedian, bool notLast) {
        int32_t* c = current_->data();
        const int32_t* p = previous_->data();
        const int32_t prediction = useMedian ? median(c[x], p[x + 1], p[x]) : p[x + 1];
        const uint32_t v = unsignedOf(wrapped(int64_t{t_[x]} - prediction));
        value(v);
        c[x + 1] = t_[x];
        // k adapts to the mean of v and twice the step between the samples above and above-right.
        // With v = 6 and neighbours 10 and 13 that is (6 + 6) >> 1 = 6. The last sample has no
        // neighbour above-right and adapts to v alone.
        const int64_t adapted = notLast ? (int64_t{v} + 2 * std::abs(int64_t{p[x + 2]} - p[x + 1])) >> 1 : v;
        k_ = predictK(k_, adapted, 15);
        ++x;
    }

    void predictedLine() {
        int32_t* c = current_->data();
        const int32_t* p = previous_->data();
        // The first sample has no left neighbour, so the one above it stands in, both for the
        // prediction and for the run test.
        c[0] = p[1];
        int64_t x = 0, remaining = w_;
        while (remaining >= 2) {
            // Run mode needs left, above and above-right to agree. A decoder knows all three
            // before it reads the sample, so it takes the same branch without being told.
            if (c[x] == p[x + 1] && c[x] == p[x + 2]) {
                const int64_t n = sameFrom(x, remaining, c[x]);
                g.flag(n > 0);
                if (n > 0) {
                    g.run(n, remaining, s_);
                    std::fill_n(c + x + 1, n, c[x]);
                    x += n;
                    remaining -= n;
                    if (remaining == 0) break;
                }
                // A run can leave just one sample, and then the sample above-right must not be
                // used.
                symbol(x, false, remaining != 1);
            } else {
                symbol(x, true, true);
            }
            --remaining;
        }
        if (remaining == 1) symbol(x, true, false);
        c[x + 1] = c[x] + 1;
    }

    // Codes values as they are, without prediction, and looks for runs of zeros whenever the left
    // value is 0. It also fills kLine_, which the next line reads.
    void topRunLine() {
        int32_t* c = current_->data();
        c[0] = 0;
        int64_t x = 0, remaining = w_;
        const auto code = [&](bool nonZero) {
            // After a false flag or a finished run the value cannot be 0, so every code moves down
            // by one: -1 is sent as 0 and 1 as 1.
            const uint32_t v = unsignedOf(t_[x]) - (nonZero ? 1 : 0);
            value(v);
            c[x + 1] = t_[x];
            k_ = predictK(k_, v, 15);
            kLine_[static_cast<size_t>(x)] = k_;
            ++x;
            --remaining;
        };
        while (remaining >= 2) {
            if (c[x] != 0) {
                code(false);
                continue;
            }
            const int64_t n = sameFrom(x, remaining, 0);
            g.flag(n > 0);
            if (n > 0) {
                g.run(n, remaining, s_);
                std::fill_n(c + x + 1, n, 0);
                // Samples inside a run code nothing and leave a parameter of 0 for the line below.
                std::fill_n(kLine_.begin() + x, n, 0);
                x += n;
                remaining -= n;
                if (remaining == 0) break;
            }
            code(true);
        }
        if (remaining == 1) code(false);
        c[x + 1] = 0;
    }

    // Runs are tried only where left, above and above-right are all 0. The left entry of the first
    // sample is c[0], which stays 0 in this mode, so nothing has to reset it here.
    void runLine() {
        int32_t* c = current_->data();
        const int32_t* p = previous_->data();
        int64_t x = 0;
        const auto code = [&](bool nonZero) {
            const uint32_t v = unsignedOf(t_[x]) - (nonZero ? 1 : 0);
            value(v);
            c[x + 1] = t_[x];
            const int e = predictK(k_, v, 0);
            // kLine_[x + 1] still holds the parameter of the line above. If it exceeds e by 2 or
            // more, k rises by one more: e = 2 with 5 above gives 3. Otherwise e is capped at 15,
            // which keeps k within 0 to 15.
            k_ = kLine_[static_cast<size_t>(x + 1)] - e >= 2 ? e + 1 : e >= 15 ? 15 : e;
            kLine_[static_cast<size_t>(x)] = k_;
            ++x;
        };
        // The last sample has no parameter above-right to look at, so it takes the plain capped
        // update.
        const auto last = [&](bool nonZero) {
            const uint32_t v = unsignedOf(t_[x]) - (nonZero ? 1 : 0);
            value(v);
            c[x + 1] = t_[x];
            k_ = predictK(k_, v, 15);
            kLine_[static_cast<size_t>(x)] = k_;
        };
        while (x < w_ - 1) {
            if (p[x + 2] != 0 || c[x] != 0 || p[x + 1] != 0) {
                code(false);
                continue;
            }
            const int64_t n = sameFrom(x, w_ - x, 0);
            g.flag(n > 0);
            if (n > 0) {
                g.run(n, w_ - x, s_);
                std::fill_n(c + x + 1, n, 0);
                std::fill_n(kLine_.begin() + x, n, 0);
                x += n;
            }
            if (x < w_ - 1) {
                code(true);
            } else {
                if (x == w_ - 1) last(true);
                return;
            }
        }
        if (x == w_ - 1) last(false);
    }

    int64_t w_;
    bool predictive_;
    bool first_ = true;
    // k_ and s_ carry over from line to line; only a new encoder, one per subband, starts them
    // again at 0.
    int k_ = 0;
    int s_ = 0;
    std::vector<int32_t> a_, b_;
    // These point at this object's own a_ and b_, so an encoder has to stay where it was
    // constructed; a copy would point into the original.
    std::vector<int32_t>* previous_ = &a_;
    std::vector<int32_t>* current_ = &b_;
    std::vector<int32_t> kLine_;
    // Borrowed from the caller and read only during line(), so the caller may change the row
    // afterwards.
    const int32_t* t_ = nullptr;
};

// Row-major samples without bounds checks. A width or height of 0 is valid and occurs for the high
// bands of a one-sample side.
struct Matrix {
    int64_t width = 0, height = 0;
    std::vector<int32_t> v;
    Matrix(int64_t w, int64_t h) : width(w), height(h), v(static_cast<size_t>(w * h), 0) {}
    int32_t& at(int64_t x, int64_t y) { return v[static_cast<size_t>(y * width + x)]; }
};

// Forward 5/3 lifting of n values into ceil(n/2) low and floor(n/2) high ones.
void forwardLift(const std::vector<int32_t>& x, std::vector<int32_t>& low, std::vector<int32_t>& high) {
    const auto n = static_cast<int64_t>(x.size());
    const int64_t m = n / 2;
    low.assign(static_cast<size_t>(n - m), 0);
    high.assign(static_cast<size_t>(m), 0);
    const auto X = [&](int64_t i) { return int64_t{x[static_cast<size_t>(i)]}; };
    // Each odd value keeps its distance from the mean of its even neighbours, and a missing right
    // neighbour is replaced by the left one. For 10, 20, 30, 40 the high values are 0 and 10, and
    // the low ones below become 10 and 33.
    for (int64_t i = 0; i < m; ++i)
        high[static_cast<size_t>(i)] = wrapped(X(2 * i + 1) - ((X(2 * i) + X(2 * i + 2 < n ? 2 * i + 2 : 2 * i)) >> 1));
    const auto H = [&](int64_t i) { return int64_t{high[static_cast<size_t>(std::clamp<int64_t>(i, 0, m - 1))]}; };
    // Needs the finished high values. A single input value has no high part, so it passes through
    // unchanged and H, whose clamp needs m of at least 1, is not called.
    for (int64_t i = 0; i < n - m; ++i)
        low[static_cast<size_t>(i)] =
            m == 0 ? x[static_cast<size_t>(2 * i)] : wrapped(X(2 * i) + ((H(i - 1) + H(i) + 2) >> 2));
}

// One level: columns first, then rows, as the inverse undoes rows first.
std::vector<Matrix> forward(const Matrix& image) {
    const int64_t w = image.width, h = image.height;
    const int64_t hl = (h + 1) / 2, hh = h / 2, wl = (w + 1) / 2, wh = w / 2;
    Matrix lows(w, hl), highs(w, hh);
    std::vector<int32_t> column, lo, hi;
    for (int64_t x = 0; x < w; ++x) {
        column.clear();
        for (int64_t y = 0; y < h; ++y) column.push_back(image.v[static_cast<size_t>(y * w + x)]);
        forwardLift(column, lo, hi);
        for (int64_t y = 0; y < hl; ++y) lows.at(x, y) = lo[static_cast<size_t>(y)];
        for (int64_t y = 0; y < hh; ++y) highs.at(x, y) = hi[static_cast<size_t>(y)];
    }
    Matrix low(wl, hl), highX(wh, hl), highY(wl, hh), highXY(wh, hh);
    const auto rows = [&](Matrix& from, Matrix& l, Matrix& r) {
        std::vector<int32_t> row;
        for (int64_t y = 0; y < from.height; ++y) {
            row.assign(from.v.begin() + y * w, from.v.begin() + (y + 1) * w);
            forwardLift(row, lo, hi);
            for (int64_t x = 0; x < l.width; ++x) l.at(x, y) = lo[static_cast<size_t>(x)];
            for (int64_t x = 0; x < r.width; ++x) r.at(x, y) = hi[static_cast<size_t>(x)];
        }
    };
    rows(lows, low, highX);
    rows(highs, highY, highXY);
    return {low, highX, highY, highXY};
}

// Rows are joined first, giving the two halves that the columns then join. The order matters
// because the lifting rounds, so swapping it would not restore the exact values.
Matrix inverse(const Matrix& low, const Matrix& highX, const Matrix& highY, const Matrix& highXY) {
    const int64_t w = low.width + highX.width, h = low.height + highY.height;
    Matrix lows(w, low.height), highs(w, highY.height), out(w, h);
    const auto rows = [&](const Matrix& l, const Matrix& r, Matrix& into) {
        for (int64_t y = 0; y < l.height; ++y) {
            const auto o = inverseLift({l.v.data() + y * l.width, static_cast<size_t>(l.width)},
                                       {r.v.data() + y * r.width, static_cast<size_t>(r.width)});
            std::ranges::copy(o, into.v.begin() + y * w);
        }
    };
    rows(low, highX, lows);
    rows(highY, highXY, highs);
    std::vector<int32_t> a, b;
    for (int64_t x = 0; x < w; ++x) {
        a.clear();
        b.clear();
        for (int64_t y = 0; y < lows.height; ++y) a.push_back(lows.at(x, y));
        for (int64_t y = 0; y < highs.height; ++y) b.push_back(highs.at(x, y));
        const auto o = inverseLift(a, b);
        for (int64_t y = 0; y < h; ++y) out.at(x, y) = o[static_cast<size_t>(y)];
    }
    return out;
}

// Steps double every six parameters, with the table read directly at 36 to 41. So 4 gives 64 >> 6
// = 1, 20 gives 51 >> 3 = 6 and 36 gives 40.
int64_t stepOf(int64_t q) {
    constexpr int64_t steps[6] = {40, 45, 51, 57, 64, 72};
    if (q < 0) return 0;
    if (q < 36) return steps[q % 6] >> (6 - q / 6);
    return steps[q % 6] << (q / 6 - 6);
}

void put16(std::vector<uint8_t>& o, uint32_t v) { o.insert(o.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& o, uint32_t v) {
    o.insert(o.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// Indexed by layout, then plane, giving the column and row offset inside each 2 by 2 cell. Each
// layout lists all four positions once, so the planes together cover the mosaic.
constexpr int64_t placement[4][4][2] = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
    {{1, 0}, {0, 0}, {1, 1}, {0, 1}},
    {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
    {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
};

}  // namespace

// Undoes forwardLift; l must hold as many values as h or one more. Low 10, 33 and high 0, 10 give
// back 10, 20, 30, 40.
std::vector<int32_t> inverseLift(std::span<const int32_t> l, std::span<const int32_t> h) {
    const auto n = static_cast<int64_t>(l.size()), m = static_cast<int64_t>(h.size());
    std::vector<int32_t> o(static_cast<size_t>(n + m));
    if (m == 0) {
        for (int64_t i = 0; i < n; ++i) o[static_cast<size_t>(2 * i)] = l[static_cast<size_t>(i)];
        return o;
    }
    const auto H = [&](int64_t i) { return int64_t{h[static_cast<size_t>(std::clamp<int64_t>(i, 0, m - 1))]}; };
    // Even positions come first, since each odd one needs both even neighbours already restored.
    for (int64_t i = 0; i < n; ++i)
        o[static_cast<size_t>(2 * i)] = wrapped(l[static_cast<size_t>(i)] - ((H(i - 1) + H(i) + 2) >> 2));
    for (int64_t i = 0; i < m; ++i) {
        const int64_t right = 2 * i + 2 < n + m ? o[static_cast<size_t>(2 * i + 2)] : o[static_cast<size_t>(2 * i)];
        o[static_cast<size_t>(2 * i + 1)] = wrapped(H(i) + ((o[static_cast<size_t>(2 * i)] + right) >> 1));
    }
    return o;
}

CRXData encodeCRX(std::span<const uint16_t> mosaic, const CRXOptions& o) {
    CRXData out;
    out.mosaic.assign(mosaic.size(), 0);
    // Planes hold one sample per 2 by 2 cell, so sizes are halved. The tile halves are divisors
    // below, hence tile sides of at least 2.
    const int64_t planeWidth = o.width / 2, planeHeight = o.height / 2;
    const int64_t tw = o.tileWidth / 2, th = o.tileHeight / 2;
    const int64_t columns = (planeWidth + tw - 1) / tw, rows = (planeHeight + th - 1) / th;
    const int32_t half = 1 << (o.bits - 1);
    const int64_t bandsPerPlane = 3 * o.levels + 1;
    std::vector<uint8_t> headers, data;

    for (int64_t t = 0; t < columns * rows; ++t) {
        const int64_t tx = (t % columns) * tw, ty = (t / columns) * th;
        // The last column and row of tiles take what is left: a plane 100 wide with tiles of 48
        // gets 48, 48 and 4.
        const int64_t width = t % columns == columns - 1 ? planeWidth - tw * (columns - 1) : tw;
        const int64_t height = t / columns == rows - 1 ? planeHeight - th * (rows - 1) : th;

        // The map of quantisation parameters: one per 8 columns and 2 rows.
        const int64_t qpWidth = (width + 7) >> 3, qpHeight = (height + 1) >> 1;
        std::vector<int32_t> map;
        std::vector<uint8_t> qp;
        if (o.map) {
            for (int64_t r = 0; r < qpHeight; ++r)
                for (int64_t j = 0; j < qpWidth; ++j) map.push_back(static_cast<int32_t>(20 + (r * 7 + j * 3) % 17));
            Golomb g;
            std::vector<int32_t> lines[2] = {std::vector<int32_t>(static_cast<size_t>(qpWidth + 2)),
                                             std::vector<int32_t>(static_cast<size_t>(qpWidth + 2))};
            int k = 0;
            for (int64_t r = 0; r < qpHeight; ++r) {
                int32_t* c = lines[r % 2].data();
                const int32_t* p = lines[(r + 1) % 2].data();
                c[0] = r == 0 ? 0 : p[1];
                for (int64_t j = 0; j < qpWidth; ++j) {
                    const int32_t target = map[static_cast<size_t>(r * qpWidth + j)] - 4;
                    const int32_t prediction = r == 0 ? c[j] : median(c[j], p[j + 1], p[j]);
                    const uint32_t v = unsignedOf(target - prediction);
                    // The map's codes use a shorter limit and escape than coefficients. The first
                    // target is 16 against a prediction of 0, so v is 32; at k = 0 that passes the
                    // limit and goes out as 23 zeros, a one and 8 bits.
                    g.code(v, k, 23, 8);
                    c[j + 1] = target;
                    const int64_t adapted =
                        r > 0 && j < qpWidth - 1 ? (int64_t{v} + 2 * std::abs(int64_t{p[j + 2]} - p[j + 1])) >> 1 : v;
                    k = predictK(k, adapted, 7);
                }
                c[qpWidth + 1] = c[qpWidth] + 1;
            }
            g.out.align();
            qp = g.out.bytes();
        }
        // The step of a coefficient: base 1 plus the map's step times 2/8.
        const auto factor = [&](int64_t level, int64_t shift, int64_t y, int64_t x) -> int64_t {
            // Map rows per coefficient row. With 3 levels, a row of the coarsest bands spans 8
            // plane rows and so 4 map rows, whose parameters are averaged. The shift must not be
            // negative, so factor is called only when there are levels.
            const int64_t u = int64_t{1} << (o.levels - 1 - level);
            const int64_t i = std::min(y, (height + 2 * u - 1) / (2 * u) - 1);
            const int64_t l = std::min(qpWidth - 1, x >> shift);
            int64_t sum = 0;
            for (int64_t r = 0; r < u; ++r)
                sum += map[static_cast<size_t>(std::min(u * i + r, qpHeight - 1) * qpWidth + l)];
            return std::clamp<int64_t>(1 + ((stepOf(sum / u) * 2) >> 3), 1, 0x168000);
        };
        const bool longTile = o.map;
        const int64_t tileHeaderAt = static_cast<int64_t>(headers.size());
        put16(headers, longTile ? 0xFF11 : 0xFF01);
        put16(headers, longTile ? 16 : 8);
        put32(headers, 0);  // the tile's data size, patched below
        put16(headers, static_cast<uint32_t>(t));
        put16(headers, 0);
        if (longTile) {
            put32(headers, static_cast<uint32_t>(qp.size()));
            put16(headers, 0);
            put16(headers, 0);
        }
        // Taken before the map is appended, so that the tile's size counts the map as well as its
        // planes.
        const int64_t tileDataStart = static_cast<int64_t>(data.size());
        data.insert(data.end(), qp.begin(), qp.end());

        for (int64_t j = 0; j < 4; ++j) {
            const int64_t dx = placement[o.layout][j][0], dy = placement[o.layout][j][1];
            Matrix plane(width, height);
            for (int64_t y = 0; y < height; ++y)
                for (int64_t x = 0; x < width; ++x)
                    plane.at(x, y) =
                        int32_t{mosaic[static_cast<size_t>((dy + 2 * (ty + y)) * o.width + dx + 2 * (tx + x))]} - half;
            // Subband 0 coarsest, then each level's three from coarse to fine.
            std::vector<Matrix> bands;
            // Each pass splits the low band again, so levels ends up finest first and is walked
            // backwards below.
            Matrix low = plane;
            std::vector<std::vector<Matrix>> levels;
            for (int l = 0; l < o.levels; ++l) {
                auto parts = forward(low);
                low = parts[0];
                levels.push_back({parts[1], parts[2], parts[3]});
            }
            bands.push_back(low);
            for (auto level = levels.rbegin(); level != levels.rend(); ++level)
                for (auto& b : *level) bands.push_back(b);

            const bool partial = o.predictive;
            put16(headers, 0xFF02);
            put16(headers, 8);
            const int64_t planeSizeAt = static_cast<int64_t>(headers.size());
            put32(headers, 0);
            headers.push_back(static_cast<uint8_t>(j << 4 | (partial ? 8 : 0)));
            headers.insert(headers.end(), {0, 0, 0});
            const int64_t planeStart = static_cast<int64_t>(data.size());

            for (int64_t b = 0; b < bandsPerPlane; ++b) {
                Matrix& band = bands[static_cast<size_t>(b)];
                const int64_t level = b == 0 ? 0 : (b - 1) / 3;
                const int64_t shift = level + 3 - o.levels;
                BandEncoder encoder(band.width, b == 0 && partial);
                const bool lineUpdates = o.lineUpdates && o.levels > 0;
                int64_t q = 4;
                int kq = 0;
                for (int64_t y = 0; y < band.height; ++y) {
                    if (lineUpdates) {
                        // Parameters 4 to 9 all have step 1.
                        const int64_t next = 4 + (y * 5 + b) % 6;
                        const uint32_t w = unsignedOf(static_cast<int32_t>(next - q));
                        // The update shares the bit stream with the coefficients and precedes its
                        // line. Changes stay within 5 either way, so w is at most 10.
                        encoder.g.code(w, kq, 23, 8);
                        q = next;
                        kq = predictK(kq, w, 0);
                    }
                    int32_t* row = band.v.data() + y * band.width;
                    if (o.map && o.levels > 0) {
                        // Coefficients lose what their step drops; the decoder multiplies back.
                        for (int64_t x = 0; x < band.width; ++x)
                            row[x] = static_cast<int32_t>(row[x] / factor(level, shift, y, x));
                        // The encoder sees the divided values, then the row is multiplied back so
                        // that the rebuilt image carries the same loss. With a step of 2, -7 is
                        // coded as -3 and comes back as -6.
                        if (band.width > 0) encoder.line(row);
                        for (int64_t x = 0; x < band.width; ++x)
                            row[x] = wrapped(int64_t{row[x]} * factor(level, shift, y, x));
                    } else if (band.width > 0) {
                        encoder.line(row);
                    }
                }
                encoder.g.out.align();
                auto coded = encoder.g.out.bytes();
                for (int64_t i = 0; i < o.tail; ++i) coded.push_back(static_cast<uint8_t>(0xA5 + i));
                const auto count = static_cast<uint32_t>(coded.size());
                if (o.map) {
                    put16(headers, 0xFF13);
                    put16(headers, 16);
                    put32(headers, count);
                    headers.push_back(static_cast<uint8_t>(b << 4));
                    headers.push_back(0);
                    put16(headers, 2);  // qStepMult
                    put32(headers, 1);  // qStepBase
                    put16(headers, static_cast<uint32_t>(o.tail));
                    put16(headers, 0);
                } else {
                    put16(headers, 0xFF03);
                    put16(headers, 8);
                    put32(headers, count);
                    // b is 64 bits wide, so subbands 8 and 9 shift into the top bit without
                    // overflow before the cast. The tail must stay below 2^19 to keep clear of the
                    // fields above it.
                    put32(headers, static_cast<uint32_t>(b << 28 | (lineUpdates ? 1 : 0) << 27 | 4 << 19 | o.tail));
                }
                data.insert(data.end(), coded.begin(), coded.end());
            }
            const auto planeSize = static_cast<uint32_t>(data.size() - static_cast<size_t>(planeStart));
            for (int i = 0; i < 4; ++i)
                headers[static_cast<size_t>(planeSizeAt + i)] = uint8_t(planeSize >> (24 - 8 * i));

            // What the decoder rebuilds from the (dequantised) subbands.
            Matrix image = bands[0];
            // Goes from coarse to fine, each pass using the next three bands. Without a map this
            // restores the source exactly; with one, the clamp below catches values pushed out of
            // range.
            for (int l = 0; l < o.levels; ++l)
                image = inverse(image, bands[static_cast<size_t>(3 * l + 1)], bands[static_cast<size_t>(3 * l + 2)],
                                bands[static_cast<size_t>(3 * l + 3)]);
            const int32_t maximum = (1 << o.bits) - 1;
            for (int64_t y = 0; y < height; ++y)
                for (int64_t x = 0; x < width; ++x)
                    out.mosaic[static_cast<size_t>((dy + 2 * (ty + y)) * o.width + dx + 2 * (tx + x))] =
                        static_cast<uint16_t>(std::clamp<int64_t>(int64_t{image.at(x, y)} + half, 0, maximum));
        }
        const auto tileSize = static_cast<uint32_t>(data.size() - static_cast<size_t>(tileDataStart));
        for (int i = 0; i < 4; ++i)
            headers[static_cast<size_t>(tileHeaderAt + 4 + i)] = uint8_t(tileSize >> (24 - 8 * i));
    }
    // Marks where the headers end and the coded data begins in the joined frame.
    out.headerSize = static_cast<int64_t>(headers.size());
    out.frame = std::move(headers);
    out.frame.insert(out.frame.end(), data.begin(), data.end());
    return out;
}

}  // namespace tarvo::test

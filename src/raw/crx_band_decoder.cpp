// The adaptive Golomb-Rice coding of CRX subbands: a predictive coder for a
// plane's lowest band and a run coder for the others, both with a run mode
// for stretches of repeated values.

#include "raw/crx_band_decoder.h"

#include "platform/checked.h"
#include "platform/errors.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace tarvo {

namespace {

// The run-length order of JPEG-LS: bits of a run's remainder, and the
// length a flag bit adds, by run index.
constexpr int runBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                             4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// With run index 8 a flag adds 4 values, with index 31 it adds 32768.
constexpr int64_t runLength(int s) { return int64_t{1} << runBits[s]; }

constexpr int largestK = 15;
// Prefix zeros may run this far past the coded bytes before the stream is damaged.
constexpr int64_t zeroSlack = 16;
// finish() accepts differences below this, in either direction.
constexpr int64_t sizeSlack = 5;

// Reduces a 64-bit result to 32 bits with wrap-around, so 2^31 becomes -2^31. Sums are formed in
// 64 bits and passed through here because overflow of a signed 32-bit sum is undefined.
int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

int64_t CRXBits::zeros() {
    int64_t z = 0;
    while (true) {
        // At least 32 bits must be loaded, since the test below looks at the top half of the
        // buffer as a whole. The bits 0001 return 3 and consume four.
        if (count_ <= 31) refill();
        const auto top = static_cast<uint32_t>(buffer_ >> 32);
        if (top != 0) {
            const int c = std::countl_zero(top);
            buffer_ <<= c + 1;
            count_ -= c + 1;
            return z + c;
        }
        buffer_ <<= 32;
        count_ -= 32;
        z += 32;
        // Bytes past the end read as zeros, so without this limit a cut stream would never leave
        // the loop.
        if (position_ > end_ + zeroSlack) throw HDRError("%@: datos CR3 dañados.", *name_);
    }
}

uint32_t CRXBits::code(int k, int64_t limit, int escapeBits) {
    const int64_t q = zeros();
    // With k = 3, two zeros, the 1 bit and then 101 give 2 << 3 | 5 = 21. A prefix of limit zeros
    // or more carries no value itself: the raw bits that follow do.
    if (q < limit) return k < 1 ? static_cast<uint32_t>(q) : static_cast<uint32_t>(q) << k | bits(k);
    return escapeBits < 1 ? 0 : bits(escapeBits);
}

int32_t crxMedian(int32_t a, int32_t b, int32_t c) {
    const int32_t d = wrapped(int64_t{b} - c);
    const bool dNegative = d < 0;
    const bool cBelowA = wrapped(int64_t{c} - a) < 0;
    // The signs differ when c is not between a and b, and the result is then the smaller of the
    // two if c is above them, the larger if below. Otherwise a + b - c is the median: 10, 14 and c
    // = 12 give 12, while c = 8 gives 14.
    if (dNegative != cBelowA) return (wrapped(int64_t{a} - b) < 0) == dNegative ? a : b;
    return wrapped(int64_t{a} + d);
}

CRXBandDecoder::CRXBandDecoder(const CRXFrame::Band& band, std::span<const uint8_t> file, bool predictive,
                               const std::string& name)
    : bits_(file.data(), 0, name),
      width_(band.width),
      size_(band.size),
      predictive_(predictive),
      empty_(band.size == 0),
      name_(name) {
    const auto end = checkedAdd(band.offset, band.size);
    if (band.offset < 0 || band.size < 0 || !end || *end > static_cast<int64_t>(file.size())) damaged();
    // The reader starts out empty and is replaced only after the bounds test, so no pointer is
    // formed from an unchecked offset.
    bits_ = CRXBits(file.data() + band.offset, band.size, name);
    const auto line = static_cast<size_t>(width_ + 2);
    storage_.assign(3 * line + 2, 0);
    // The three pointers lead into storage_, which must not be resized afterwards. Coefficient x
    // of a line is at index x + 1, leaving index 0 for the left border.
    previous_ = storage_.data();
    current_ = previous_ + line;
    kLine_ = current_ + line;
}

void CRXBandDecoder::damaged() const { throw HDRError("%@: datos CR3 dañados.", name_); }

void CRXBandDecoder::nextLine(int32_t* out) {
    if (empty_) {
        std::fill_n(out, width_, 0);
    } else if (width_ > 0) {
        // The line decoded last becomes the one above, and its predecessor is overwritten. kLine_
        // is not swapped: it is updated in place.
        std::swap(previous_, current_);
        if (predictive_)
            line_ == 0 ? topLine() : predictedLine();
        else
            line_ == 0 ? topRunLine() : runLine();
        std::copy_n(current_ + 1, width_, out);
    }
    ++line_;
}

void CRXBandDecoder::finish() const {
    // Meaningful only after the last line has been read. An empty band consumes nothing and
    // passes.
    if (!empty_ && std::abs(bits_.consumed() - size_) >= sizeSlack) damaged();
}

// Length of a run, from 1 to remaining. Each 1 flag adds runLength(s_) and raises s_; a 0 flag
// ends the run with a remainder of runBits[s_] bits and lowers s_. With s_ = 8 and 20 remaining,
// flags 1 and 0 and remainder 3 give 1 + 4 + 3 = 8, and s_ is 8 again.
int64_t CRXBandDecoder::run(int64_t remaining) {
    int64_t n = 1;
    while (bits_.flag()) {
        const int64_t f = n + runLength(s_);
        // A run that reaches the line's end has no closing flag or remainder. s_ is raised when it
        // fits exactly, not when it would overshoot.
        if (f > remaining) return remaining;
        if (s_ < 31) ++s_;
        if (f == remaining) return remaining;
        n = f;
    }
    if (n >= remaining) return n;
    if (runBits[s_] > 0) n += bits_.bits(runBits[s_]);
    if (s_ > 0) --s_;
    // The remainder can carry the run beyond the line; callers fill n values unchecked, so it must
    // stop here.
    if (n > remaining) damaged();
    return n;
}

// Decodes one value as a difference from its prediction: the value above, or the median of left,
// above and the gradient. k then adapts to the mean of the code and twice the step between above
// and above right: code 4 and step 3 give (4 + 6) >> 1 = 5. In the last column nothing lies to the
// right, so the code counts alone.
void CRXBandDecoder::symbol(int64_t& x, bool median, bool notLast) {
    int32_t* c = current_;
    const int32_t* p = previous_;
    const int32_t prediction = median ? crxMedian(c[x], p[x + 1], p[x]) : p[x + 1];
    const uint32_t v = value();
    c[x + 1] = wrapped(int64_t{prediction} + crxSigned(v));
    const int64_t adapted = notLast ? (int64_t{v} + 2 * std::abs(int64_t{p[x + 2]} - p[x + 1])) >> 1 : v;
    k_ = crxPredictK(k_, adapted, largestK);
    ++x;
}

void CRXBandDecoder::topLine() {
    int32_t* c = current_;
    c[0] = 0;
    int64_t x = 0;
    int64_t remaining = width_;
    const auto fromLeft = [&] {
        const uint32_t v = value();
        c[x + 1] = wrapped(int64_t{c[x]} + crxSigned(v));
        k_ = crxPredictK(k_, v, largestK);
        ++x;
        --remaining;
    };
    while (remaining >= 2) {
        // With no line above, each value is predicted from its left neighbour, and a run flag is
        // present only where that neighbour is zero.
        if (c[x] == 0 && bits_.flag()) {
            const int64_t n = run(remaining);
            std::fill_n(c + x + 1, n, c[x]);
            x += n;
            remaining -= n;
            if (remaining == 0) break;
        }
        fromLeft();
    }
    if (remaining == 1) fromLeft();
    c[x + 1] = wrapped(int64_t{c[x]} + 1);
}

void CRXBandDecoder::predictedLine() {
    int32_t* c = current_;
    const int32_t* p = previous_;
    // The left border takes the value above the first column, so that column can open a run as
    // well.
    c[0] = p[1];
    int64_t x = 0;
    int64_t remaining = width_;
    while (remaining >= 2) {
        // A flag is present only where left, above and above right agree. The value after the flag
        // or run is predicted from above, not by the median.
        if (c[x] == p[x + 1] && c[x] == p[x + 2]) {
            if (bits_.flag()) {
                const int64_t n = run(remaining);
                std::fill_n(c + x + 1, n, c[x]);
                x += n;
                remaining -= n;
                if (remaining == 0) break;
            }
            symbol(x, false, remaining != 1);
        } else {
            symbol(x, true, true);
        }
        --remaining;
    }
    if (remaining == 1) symbol(x, true, false);
    c[x + 1] = wrapped(int64_t{c[x]} + 1);
}

void CRXBandDecoder::topRunLine() {
    int32_t* c = current_;
    int32_t* k = kLine_;
    c[0] = 0;
    int64_t x = 0;
    int64_t remaining = width_;
    const auto decode = [&](bool nonZero) {
        const uint32_t v = value();
        // After a flag or a run the value cannot be zero, so the code is stored one lower: 0 gives
        // -1 and 1 gives 1.
        c[x + 1] = crxSigned(nonZero ? v + 1 : v);
        k_ = crxPredictK(k_, v, largestK);
        k[x] = k_;
        ++x;
        --remaining;
    };
    while (remaining >= 2) {
        if (c[x] != 0) {
            decode(false);
            continue;
        }
        if (bits_.flag()) {
            const int64_t n = run(remaining);
            std::fill_n(c + x + 1, n, 0);
            // k is recorded as zero along the run, because runLine() reads these entries for the
            // next line.
            std::fill_n(k + x, n, 0);
            x += n;
            remaining -= n;
            if (remaining == 0) break;
        }
        decode(true);
    }
    if (remaining == 1) decode(false);
    c[x + 1] = 0;
}

void CRXBandDecoder::runLine() {
    int32_t* c = current_;
    const int32_t* p = previous_;
    int32_t* k = kLine_;
    const int64_t w = width_;
    int64_t x = 0;
    // k follows the adapted value, one higher where the line above needed more.
    const auto decode = [&](bool nonZero) {
        const uint32_t v = value();
        c[x + 1] = crxSigned(nonZero ? v + 1 : v);
        const int e = crxPredictK(k_, v, 0);
        // k[x + 1] still holds the entry from the line above, as this line has written only up to
        // x. With e = 3, a 5 there raises k to 4, while a 4 leaves it at 3.
        k_ = k[x + 1] - e >= 2 ? e + 1 : e >= largestK ? largestK : e;
        k[x] = k_;
        ++x;
    };
    // The last column has no entry to its right to consult, so k is simply capped.
    const auto last = [&](bool nonZero) {
        const uint32_t v = value();
        c[x + 1] = crxSigned(nonZero ? v + 1 : v);
        k_ = crxPredictK(k_, v, largestK);
        k[x] = k_;
    };
    while (x < w - 1) {
        if (p[x + 2] != 0 || c[x] != 0 || p[x + 1] != 0) {
            decode(false);
            continue;
        }
        if (bits_.flag()) {
            const int64_t n = run(w - x);
            std::fill_n(c + x + 1, n, 0);
            std::fill_n(k + x, n, 0);
            x += n;
        }
        // A run may end at the line's end, one value short of it or earlier. One short, that value
        // is known to be non-zero and is read without a flag; at the end nothing is left to read.
        if (x < w - 1) {
            decode(true);
        } else {
            if (x == w - 1) last(true);
            return;
        }
    }
    if (x == w - 1) last(false);
}

}  // namespace tarvo

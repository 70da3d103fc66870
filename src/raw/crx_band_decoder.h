#pragma once

#include "raw/crx_frame.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Bits most significant first over the coded bytes of one subband; bytes
// past the end read as zero bits.
class CRXBits {
public:
    CRXBits(const uint8_t* base, int64_t count, const std::string& name) : base_(base), end_(count), name_(&name) {}

    // n ≤ 32 bits.
    uint32_t bits(int n) {
        if (n <= 0) return 0;
        if (count_ < n) refill();
        const auto value = static_cast<uint32_t>(buffer_ >> (64 - n));
        buffer_ <<= n;
        count_ -= n;
        return value;
    }
    uint32_t flag() {
        if (count_ <= 0) refill();
        const auto value = static_cast<uint32_t>(buffer_ >> 63);
        buffer_ <<= 1;
        count_ -= 1;
        return value;
    }
    // Zero bits up to the next 1 bit, which is consumed too.
    int64_t zeros();
    // One adaptive Golomb-Rice value: a prefix of q zeros and k low bits, or
    // past `limit` zeros a raw value of escapeBits bits.
    uint32_t code(int k, int64_t limit = 41, int escapeBits = 21);
    // Bytes consumed, the bits read rounded up.
    int64_t consumed() const { return position_ - count_ / 8; }

private:
    void refill() {
        while (count_ <= 56) {
            const uint64_t byte = position_ < end_ ? base_[position_] : 0;
            buffer_ |= byte << (56 - count_);
            count_ += 8;
            position_ += 1;
        }
    }

    const uint8_t* base_;
    int64_t end_;
    int64_t position_ = 0;
    uint64_t buffer_ = 0;
    int count_ = 0;
    const std::string* name_;
};

// (v >> 1) XOR -(v AND 1): 0, 1, 2, 3, 4 give 0, -1, 1, -2, 2.
inline int32_t crxSigned(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1))); }
// The adaptation of the Golomb-Rice parameter after a value v; max 0 leaves it uncapped.
inline int crxPredictK(int k, int64_t v, int max) {
    const int64_t high = v >> k;
    int next = k - (v < ((int64_t{1} << k) >> 1) ? 1 : 0) + (high > 2 ? 1 : 0) + (high > 5 ? 1 : 0);
    if (max != 0 && next > max) next = max;
    return next;
}
// The median of a, b and a + b - c, in 32-bit arithmetic.
int32_t crxMedian(int32_t a, int32_t b, int32_t c);

// The coefficients of one subband, line by line.
class CRXBandDecoder {
public:
    // predictive: the median-predicting coder of a plane's lowest band, else
    // the run coder. Throws HDRError when the band lies outside the file.
    CRXBandDecoder(const CRXFrame::Band& band, std::span<const uint8_t> file, bool predictive, const std::string& name);

    // The next line of `width` coefficients.
    void nextLine(int32_t* out);
    // A quantisation-parameter code from the band's own stream.
    uint32_t qpCode(int k) { return bits_.code(k, 23, 8); }
    // Refuses a stream that was not consumed to its end, give or take 4 bytes.
    void finish() const;

private:
    void topLine();
    void predictedLine();
    void topRunLine();
    void runLine();
    int64_t run(int64_t remaining);
    void symbol(int64_t& x, bool median, bool notLast);
    uint32_t value() { return bits_.code(k_); }
    [[noreturn]] void damaged() const;

    CRXBits bits_;
    int64_t width_;
    int64_t size_;
    bool predictive_;
    int64_t line_ = 0;
    int k_ = 0;
    int s_ = 0;
    // Three lines of width + 2 values: the border, the coefficients, the border.
    std::vector<int32_t> storage_;
    int32_t* previous_;
    int32_t* current_;
    int32_t* kLine_;
    bool empty_;
    const std::string& name_;
};

}  // namespace tarvo

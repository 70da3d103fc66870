#pragma once

#include "platform/byte_reader.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Bits most significant first. With stuffing, 0xFF 0x00 reads as 0xFF and
// any other 0xFF is a marker, after which (as past the end) only zero bits
// come until restart().
class BitReader {
public:
    BitReader(const uint8_t* bytes, int64_t count, bool stuffed) : bytes_(bytes), count_(count), stuffed_(stuffed) {}

    // n ≤ 16 bits, consumed.
    uint32_t bits(int n) {
        if (n <= 0) return 0;
        const uint32_t value = peek(n);
        skip(n);
        return value;
    }
    uint32_t peek(int n) {
        if (valid_ < n) fill();
        return static_cast<uint32_t>(buffer_ >> (64 - n));
    }
    void skip(int n) {
        buffer_ <<= n;
        valid_ -= n;
    }
    // Resynchronises after the next restart marker (0xFF 0xD0 to 0xD7).
    void restart();

private:
    void fill() {
        if (!marker_ && position_ + 8 <= count_ && fillWhole()) return;
        while (valid_ <= 56) load();
    }
    // As many whole bytes as the buffer holds, in one load, when none of
    // the next eight can be a marker or a stuffed 0xFF.
    bool fillWhole() {
        const uint64_t word = loadBE64(bytes_ + position_);
        constexpr uint64_t ones = 0x0101010101010101;
        constexpr uint64_t highs = 0x8080808080808080;
        const uint64_t inverted = ~word;
        if (stuffed_ && ((inverted - ones) & ~inverted & highs) != 0) return false;
        const int taken = (64 - valid_) / 8;
        const uint64_t kept = taken == 8 ? word : word & ~(~uint64_t{0} >> (8 * taken));
        buffer_ |= kept >> valid_;
        valid_ += 8 * taken;
        position_ += taken;
        return true;
    }
    void load();

    const uint8_t* bytes_;
    int64_t count_;
    int64_t position_ = 0;
    uint64_t buffer_ = 0;
    int valid_ = 0;
    bool stuffed_;
    bool marker_ = false;
};

// A canonical Huffman code, codes of up to 10 bits found with one lookup.
class HuffmanTable {
public:
    // 16 code counts (lengths 1 to 16) and the symbols in code order.
    // Throws HDRError.
    HuffmanTable(std::span<const int64_t> lengths, std::span<const uint8_t> values);

    int decode(BitReader& bits) const {
        const int32_t entry = fast_[bits.peek(fastBits)];
        if (entry != 0) {
            bits.skip(entry >> 16);
            return entry & 0xFFFF;
        }
        return decodeLong(bits);
    }

    // A lossless JPEG difference whose category code and bits together fit
    // in the next differenceBits bits: difference × 256 + bits taken, or 0
    // when they do not fit.
    static constexpr int differenceBits = 13;
    int32_t fastDifference(uint32_t next) const { return differences_[next]; }

private:
    static constexpr int fastBits = 10;
    int decodeLong(BitReader& bits) const;
    void tabulateDifferences();

    std::array<int32_t, 1 << fastBits> fast_{};
    std::array<int32_t, 1 << differenceBits> differences_{};
    std::array<int64_t, 18> maxCode_;
    std::array<int64_t, 17> offset_{};
    std::vector<uint8_t> values_;
};

// A lossless JPEG stream (process 14, SOF3): Huffman-coded differences from
// one of seven predictors, one to four interleaved components.
class LosslessJPEG {
public:
    // Parses the markers up to the scan; headerOnly stops after the frame
    // header. The bytes must outlive the decoder. Throws HDRError.
    LosslessJPEG(const uint8_t* bytes, int64_t count, const std::string& name, bool headerOnly);

    // height rows of width × components samples, the components of a column side by side.
    std::vector<uint16_t> decode() const;
    // The same rows handed to `row` one at a time, row 0 first, without
    // holding the whole image.
    void decodeRows(const std::function<void(int64_t, std::span<const uint16_t>)>& row) const;

    struct Size {
        int64_t width = 0;
        int64_t height = 0;
        int64_t components = 0;
    };
    // The frame size of the stream that starts at position start of a file.
    static Size header(std::span<const uint8_t> file, int64_t start, const std::string& name);

    int64_t width = 0;
    int64_t height = 0;
    int64_t components = 0;
    int64_t precision = 0;
    int64_t predictor = 0;
    int64_t transform = 0;
    int64_t restartInterval = 0;

private:
    std::map<int, HuffmanTable> tables_;
    std::vector<int> componentTables_;
    int64_t scan_ = 0;
    const uint8_t* bytes_;
    int64_t count_;
    std::string name_;
};

}  // namespace tarvo

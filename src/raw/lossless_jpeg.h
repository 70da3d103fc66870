#pragma once

#include <array>
#include <cstdint>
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
        while (valid_ <= 56) load();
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

private:
    static constexpr int fastBits = 10;
    int decodeLong(BitReader& bits) const;

    std::array<int32_t, 1 << fastBits> fast_{};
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

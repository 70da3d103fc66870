#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::test {

// Writes bits most significant first, with JPEG byte stuffing when asked.
class BitWriter {
public:
    explicit BitWriter(bool stuffed) : stuffed_(stuffed) {}
    void put(uint32_t value, int bits);
    // Pads the last byte with one bits.
    void align();
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    void byte(uint8_t b);
    std::vector<uint8_t> bytes_;
    uint64_t buffer_ = 0;
    int count_ = 0;
    bool stuffed_;
};

// A canonical Huffman code from 16 counts and the symbols in code order.
struct HuffmanCode {
    std::vector<uint8_t> counts;  // 16
    std::vector<uint8_t> symbols;
    // Code and length of each symbol, its first code where it repeats.
    std::vector<std::pair<uint32_t, int>> codes() const;
};

struct LosslessJPEGOptions {
    int64_t width = 0;  // MCUs a row
    int64_t height = 0;
    int components = 1;
    int precision = 14;
    int predictor = 1;
    int restartInterval = 0;
    int transform = 0;
};

// A lossless JPEG (SOF3) of height rows of width × components samples, the
// components of a column side by side.
std::vector<uint8_t> encodeLosslessJPEG(std::span<const uint16_t> samples, const LosslessJPEGOptions& options);

}  // namespace tarvo::test

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::test {

// The tone curve of compressed ARW data from the four knots of tag 0x7010
// (as stored, before the shift by 2).
std::vector<int32_t> sonyCurve(std::span<const uint16_t> knots);

struct ARWData {
    std::vector<uint8_t> coded;    // width bytes a row
    std::vector<uint16_t> mosaic;  // what the coded data decode to
};

// Codes 11-bit pixels in blocks of 16 same-coloured pixels of a row; a
// block whose spread needs a shift loses the low bits, as the mosaic records.
ARWData encodeARW(std::span<const uint16_t> pixels, int64_t width, int64_t height, const std::vector<int32_t>& curve);

}  // namespace tarvo::test

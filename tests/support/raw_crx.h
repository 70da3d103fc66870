#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::test {

struct CRXOptions {
    int64_t width = 0;  // of the mosaic
    int64_t height = 0;
    int64_t tileWidth = 0;  // in mosaic samples
    int64_t tileHeight = 0;
    int bits = 14;
    int layout = 0;
    int levels = 0;
    bool predictive = false;  // the planes' lowest bands use the median-predicting coder
    // With levels: a quantisation update before each line, the step kept at 1.
    bool lineUpdates = false;
    // With levels: a map of quantisation parameters over the tile, the steps
    // following it, so that the coefficients lose their low bits.
    bool map = false;
    int64_t tail = 0;  // bytes after each subband's coded data
};

struct CRXData {
    std::vector<uint8_t> frame;
    int64_t headerSize = 0;
    std::vector<uint16_t> mosaic;  // what the frame decodes to
};

// A CRX frame of the mosaic (values below 2^bits): four planes a tile, each
// through the forward 5/3 wavelet when there are levels.
CRXData encodeCRX(std::span<const uint16_t> mosaic, const CRXOptions& options);

// The inverse 5/3 lifting of n low and m high values, written from the wavelet's definition.
std::vector<int32_t> inverseLift(std::span<const int32_t> low, std::span<const int32_t> high);

}  // namespace tarvo::test

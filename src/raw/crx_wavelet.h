#pragma once

#include "raw/crx_frame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarvo::CRXWavelet {

// Signed 32-bit values, row-major.
struct Matrix {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<int32_t> values;

    Matrix() = default;
    Matrix(int64_t w, int64_t h) : width(w), height(h), values(static_cast<size_t>(w * h), 0) {}
    int32_t* row(int64_t y) { return values.data() + y * width; }
    const int32_t* row(int64_t y) const { return values.data() + y * width; }
};

// Quantisation parameters from this one on have steps beyond 32 bits.
constexpr int64_t largestParameter = 189;

// The quantisation step of parameter q ≤ largestParameter: 40, 45, 51, 57,
// 64, 72 for 36 to 41, doubling every 6.
int64_t step(int64_t q);

// One step matrix per level, coarsest first, from the tile's map of
// quantisation parameters; nothing when the tile has none. Throws HDRError.
std::optional<std::vector<Matrix>> quantizers(const CRXFrame::Tile& tile, int64_t levels, const CRXFrame& frame);

// Decodes, dequantises and rebuilds one plane of a tile, then hands its rows
// to emit, row 0 first. Throws HDRError or Cancelled.
void decode(const CRXFrame::Tile& tile, const CRXFrame::Plane& plane, const CRXFrame& frame,
            const std::function<void(int64_t, const int32_t*)>& emit);

// One level of the inverse 5/3 wavelet: the next finer low-pass band.
Matrix inverse(const Matrix& low, const Matrix& highX, const Matrix& highY, const Matrix& highXY);

// Inverse lifting of n low and m high values (m is n or n - 1) into n + m
// values; strides count values.
void lift(const int32_t* low, int64_t n, int64_t lowStride, const int32_t* high, int64_t m, int64_t highStride,
          int32_t* out, int64_t outStride);

}  // namespace tarvo::CRXWavelet

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::test {

struct NEFOptions {
    int64_t width = 0;
    int64_t height = 0;
    int bits = 14;
    // 0x46 0x30: lossless, no curve; 0x44 0x20: a curve of knots and a split
    // row; any other: the curve as a table; 0x49: the parameters 2110 bytes on.
    uint8_t version[2] = {0x46, 0x30};
    std::vector<uint16_t> curve;
    uint16_t split = 0;
    uint16_t predictors[4] = {0, 0, 0, 0};
    bool little = true;
};

struct NEFData {
    std::vector<uint8_t> parameters;  // the value of maker-note tag 0x96
    std::vector<uint8_t> coded;
    std::vector<uint16_t> mosaic;  // what the coded data decode to
};

// Codes the targets (values before the curve, below the curve's end) as
// compressed NEF data; where a lossy table cannot code a difference, the
// nearest one is taken, and the mosaic records what was coded.
NEFData encodeNEF(std::span<const int32_t> targets, const NEFOptions& options);

// The curve a decoder builds from the parameters, and the value limit.
struct NEFCurve {
    std::vector<int64_t> values;
    int64_t max = 0;
    int64_t split = 0;
};
NEFCurve nefCurve(const NEFOptions& options);

}  // namespace tarvo::test

#pragma once

#include "raw/lossless_jpeg.h"

#include <cstdint>
#include <span>
#include <string>

namespace tarvo::NikonDecoder {

// The code table of one of the six trees of compressed NEF data: 0 12-bit
// lossy, 1 the same after the split row, 2 12-bit lossless, 3 to 5 the same
// for 14 bits.
HuffmanTable table(int tree);

// Decodes compressed NEF data (the differences between neighbours of one
// colour) into the width × height mosaic. meta is the position of the
// decoding parameters, data that of the coded samples; little is the
// container's byte order. Throws HDRError or Cancelled.
void decode(std::span<const uint8_t> file, int64_t meta, int64_t data, int64_t width, int64_t height, int64_t bits,
            bool little, std::span<uint16_t> out, const std::string& name);

}  // namespace tarvo::NikonDecoder

#pragma once

#include "platform/buffer.h"
#include "raw/raw_cards.h"
#include "raw/tiff_file.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

// What a TIFF-structured RAW file says of its sensor data: the variant, the
// stored mosaic and where and how its samples are encoded, the image pixels
// inside it, their Bayer pattern, levels and header cards.
struct RawDescription {
    using Rect = RawRect;

    // Samples of `bits` bits, or 16-bit words when the data hold two bytes a sample.
    struct Packed {
        int64_t bits;
    };
    // One lossless JPEG stream, cut into vertical slices [n, width, last width] when given.
    struct Canon {
        std::vector<int64_t> slices;
    };
    // Nikon's Huffman coding, its parameters at `meta`.
    struct Nikon {
        int64_t meta;
        int64_t bits;
    };
    // Sony's 16-pixel blocks of 8 bits a pixel, expanded by the tone curve.
    struct Sony {
        std::vector<int32_t> curve;  // 65,536 entries
    };
    // Lossless JPEG strips or tiles.
    struct LosslessJPEG {};
    using Encoding = std::variant<Packed, Canon, Nikon, Sony, LosslessJPEG>;

    std::string name;
    std::string format;  // CR2, DNG, NEF, ARW or RAW
    int64_t width = 0;
    int64_t height = 0;
    Encoding encoding;
    std::vector<int64_t> offsets;
    std::vector<int64_t> counts;
    std::optional<std::pair<int64_t, int64_t>> tile;
    std::optional<int64_t> rowsPerStrip;
    Rect crop;
    std::string pattern;
    std::optional<std::vector<int64_t>> linearization;
    std::optional<double> white;
    std::vector<std::string> cards;
    bool little = true;

    // Throws HDRError for every file that is no Bayer mosaic the system decodes.
    RawDescription(const TIFFFile& tiff, const std::string& name);

    // The whole mosaic, width × height samples in row order. Throws HDRError
    // or Cancelled.
    SharedBuffer<uint16_t> decode(std::span<const uint8_t> file) const;
};

}  // namespace tarvo

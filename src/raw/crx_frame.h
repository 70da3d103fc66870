#pragma once

#include "raw/canon_cr3.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// The header block of a CRX frame: tiles, their four colour planes and the
// subbands of each plane, with the file position of every subband's data.
struct CRXFrame {
    struct Band {
        int64_t width = 0;  // in coefficients
        int64_t height = 0;
        int64_t offset = 0;    // absolute position of the coded data
        int64_t size = 0;      // coded bytes, the tail left out
        bool partial = false;  // each line starts with a quantisation update
        int64_t qParam = 0;
        int64_t qStepBase = 0;
        int64_t qStepMult = 0;
    };
    struct Plane {
        int64_t index = 0;
        bool partial = false;  // subband 0 uses the predictive coder
        int64_t roundedBits = 0;
        std::vector<Band> bands;  // 3 × levels + 1
    };
    struct Tile {
        int64_t column = 0;
        int64_t row = 0;
        int64_t width = 0;  // in plane samples, half the mosaic's
        int64_t height = 0;
        int64_t x = 0;
        int64_t y = 0;
        int64_t qpOffset = 0;  // where the tile's data, quantisation parameters first, begin
        int64_t qpSize = 0;
        std::vector<Plane> planes;
    };

    CanonCR3::Header header;
    std::vector<Tile> tiles;
    std::span<const uint8_t> bytes;  // the whole file, borrowed
    std::string name;

    // Parses the header block at offset. Throws HDRError.
    CRXFrame(const CanonCR3::Header& header, std::span<const uint8_t> bytes, int64_t offset, int64_t size,
             const std::string& name);

    // Fills the sizes of the subbands of a w × h tile plane, coarsest first.
    static void layout(std::vector<Band>& bands, int64_t width, int64_t height);

    // Decodes every plane of every tile, concurrently, into the whole mosaic
    // (header.width samples a row). Throws HDRError or Cancelled.
    void decode(std::span<uint16_t> mosaic) const;

private:
    void decodePlane(const Tile& tile, const Plane& plane, std::span<uint16_t> mosaic) const;
};

}  // namespace tarvo

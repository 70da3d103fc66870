#pragma once

#include "image/fits.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// An image stored as a binary table of compressed tiles (ZIMAGE = T): each
// row holds one tile in the table's heap, and the image's own keywords stand
// in the table header under Z names. fits() turns it into the bytes of a
// plain FITS file, which the plain reader then parses like any other.
//
// Supported: RICE_1 (or RICE_ONE), GZIP_1, GZIP_2 and NOCOMPRESS tiles of
// 8, 16, 32, -32 and -64 bit images, floating-point ones quantised with or
// without subtractive dithering.
struct TileCompressedImage {
    std::vector<std::string> cards;         // every card of the table's header
    Keywords keys;                          // its keyword map
    Bytes data;                             // the whole file
    int64_t start = 0;                      // offset of the table's first byte in data
    std::filesystem::path url;              // names the file in messages
    std::vector<std::string> primaryCards;  // the primary header's cards that are not structural
    // Most threads that decode tiles; 0 takes every core. The pixels and the
    // error reported are the same for any number.
    int workers = 0;

    // One field of a table row.
    struct Column {
        int64_t offset = 0;              // within the row
        int64_t width = 0;               // bytes the field takes in the row
        char type = 0;                   // the TFORM letter; for an array descriptor, that of its elements
        std::optional<char> descriptor;  // P or Q for a variable-length array
    };
    using Columns = std::map<std::string, Column, std::less<>>;

    // The plain FITS bytes of the image, or of its header alone.
    Bytes fits(bool headerOnly) const;

    // The table's fields by upper-cased TTYPE name.
    Columns columns() const;

    // The dither sequence of subtractive quantisation: 10,000 values of the
    // minimal-standard generator from seed 1, divided by its modulus.
    static const std::array<float, 10000>& randomTable();

    // A value card: the keyword padded to 8, "= ", the value ending in column 30.
    static std::string card(std::string_view keyword, std::string_view value);
};

}  // namespace tarvo

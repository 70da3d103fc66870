#pragma once

// Small FITS files built in tests: plain images, units with extensions, and
// tables of compressed tiles laid out by hand.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::test {

// One 80-column card: a value card when value is given, else the text as it stands.
std::string fitsCard(std::string_view keyword, std::string_view value);
std::string fitsText(std::string_view text);

// A header of cards, END appended and padded to whole blocks.
std::vector<uint8_t> fitsHeader(const std::vector<std::string>& cards);
// Pads data with zero bytes to whole blocks.
void padToBlock(std::vector<uint8_t>& data);

// Big-endian samples of BITPIX bits from values (integers are truncated).
std::vector<uint8_t> fitsSamples(int bits, std::span<const double> values);

// A plain single-unit file of width × height × planes samples.
std::vector<uint8_t> plainFITSFile(int bits, int64_t width, int64_t height, int64_t planes,
                                   std::span<const double> values, const std::vector<std::string>& cards = {});

// A header-and-data unit: its header cards (without END) and its data.
struct FITSUnit {
    std::vector<std::string> cards;
    std::vector<uint8_t> data;
};
// An empty primary unit with the given extra cards, followed by the units.
std::vector<uint8_t> extensionFile(const std::vector<std::string>& primaryCards, const std::vector<FITSUnit>& units);
// An IMAGE extension of the given samples.
FITSUnit imageUnit(int bits, int64_t width, int64_t height, int64_t planes, std::span<const double> values,
                   const std::vector<std::string>& cards = {});

// A binary table of compressed tiles, one row per tile, built column by
// column. Each row holds a 1PB descriptor of COMPRESSED_DATA and, when asked,
// a 1D ZSCALE and a 1D ZZERO.
struct TileTable {
    struct Row {
        std::vector<uint8_t> data;  // the tile's bytes in the heap; empty for count 0
        double scale = 1;
        double zero = 0;
    };
    std::vector<Row> rows;
    bool scaleColumns = false;
    std::vector<std::string> cards;  // the image keywords: ZBITPIX, ZNAXISn, ZCMPTYPE ...

    FITSUnit unit() const;
};

// Rice coding of values as a tile-compressing writer does, choosing for each
// block a zero block, a raw block or the best split.
std::vector<uint8_t> riceEncode(std::span<const int64_t> values, int bytePix, int block = 32);

// A gzip member of the bytes.
std::vector<uint8_t> gzipCompress(std::span<const uint8_t> bytes);
// A gzip member, or a zlib stream, of count zero bytes, deflated as they
// come: a small stream that inflates to gigabytes.
std::vector<uint8_t> deflatedZeros(int64_t count, bool gzip);
// The processor time this process has used, all its threads together. A
// decoder that inflated such a stream in full would spend seconds of it,
// however busy the machine, where one that stops at the first surplus byte
// spends a few milliseconds: unlike the time on the clock, this tells them
// apart on a loaded machine too.
std::chrono::nanoseconds processorTime();

// Packs a file with fpack and the given options, and unpacks the result with
// funpack; the tools run as black boxes. Returns the packed and the unpacked file.
struct Packed {
    std::filesystem::path packed;
    std::filesystem::path unpacked;
};
Packed fpackAndFunpack(const std::filesystem::path& source, const std::string& options);

// Planar samples of the values that a file reads as, bit for bit.
std::vector<uint32_t> sampleBits(std::span<const float> pixels);

}  // namespace tarvo::test

#pragma once

#include "support/raw_crx.h"
#include "support/raw_nikon.h"
#include "support/raw_tiff.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::test {

// Whole camera files for tests, small enough to write by the dozen; each
// comes with the mosaic it decodes to.
struct RawFile {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> mosaic;
    int64_t width = 0;
    int64_t height = 0;
};

// Values below 2^bits with structure a decoder can get wrong: gradients,
// flat stretches and noise.
std::vector<uint16_t> testMosaic(int64_t width, int64_t height, int bits, uint32_t seed);

struct CR2Options {
    int64_t width = 96;
    int64_t height = 64;
    int components = 2;
    std::vector<int64_t> slices;  // n, width, last width
    // A slice tag stored as LONG values as they stand, whatever the stream holds.
    std::optional<std::vector<uint32_t>> sliceTag;
    int predictor = 1;
    std::optional<std::vector<uint32_t>> sensor;  // left, top, right, bottom of the maker note
    std::string model = "Canon EOS 6D";
};
RawFile buildCR2(const CR2Options& options, uint32_t seed = 1);

struct NEFFileOptions {
    NEFOptions coding;  // width, height, bits, version, curve, split
    std::string model = "NIKON D750";
    bool bigEndian = false;
};
RawFile buildNEF(const NEFFileOptions& options, uint32_t seed = 1);

struct ARWOptions {
    int64_t width = 128;
    int64_t height = 32;
    std::vector<uint16_t> knots;  // tag 0x7010
    std::string model = "ILCE-7M3";
};
RawFile buildARW(const ARWOptions& options, uint32_t seed = 1);

struct DNGOptions {
    int64_t width = 64;
    int64_t height = 48;
    int bits = 16;
    enum Layout { words, packed, jpegStrips, jpegTiles, wordTiles, packedTiles } layout = words;
    int64_t rowsPerStrip = 0;  // 0: one strip
    int64_t tileWidth = 32;
    int64_t tileHeight = 32;
    int components = 1;  // of each lossless JPEG
    bool bigEndian = false;
    std::vector<uint32_t> cfa = {0, 1, 1, 2};
    std::optional<std::vector<uint32_t>> activeArea;   // top, left, bottom, right
    std::optional<std::vector<uint32_t>> defaultCrop;  // origin x, y, size x, y
    std::optional<std::vector<uint32_t>> linearization;
    std::optional<uint32_t> white;
    std::optional<std::vector<uint16_t>> mosaic;                // width × height; a test pattern otherwise
    std::optional<std::pair<uint32_t, uint32_t>> exposureTime;  // seconds as a fraction
    std::optional<std::pair<uint32_t, uint32_t>> shutterSpeed;  // the APEX Tv as a fraction
    // Further records of the exposure, in an Exif directory when any lies there.
    std::vector<ExposureRecord> exposureRecords;
};
RawFile buildDNG(const DNGOptions& options, uint32_t seed = 1);

struct CR3FileOptions {
    CRXOptions coding;
    std::optional<std::vector<uint16_t>> area;
    int version = 0x100;
    std::optional<int> medianBits;
    std::string model = "Canon EOS R";
    std::optional<std::pair<uint32_t, uint32_t>> exposure = std::pair{1u, 250u};  // in CMT2
    std::vector<ExposureRecord> exposureRecords;                                  // first: CMT1, exif: CMT2
};
RawFile buildCR3File(const CR3FileOptions& options, uint32_t seed = 1);

// Small files made to declare more than their data can fill or than the
// readers decode, each to be refused at once: a CR3 of a few hundred bytes
// for a 32768 × 32768 sensor in three wavelet levels of empty subbands, a
// CR2 of 2^32 − 16 slices of no width, and a C-RAW CR3 in four tiles.
struct CraftedRaw {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<CraftedRaw> craftedRawFiles();

// The uncropped mosaic that Debian's unprocessed_raw writes for a file, or
// nothing when it refuses the file. The tool must be installed.
std::optional<std::vector<uint16_t>> unprocessedRaw(const std::filesystem::path& file);

}  // namespace tarvo::test

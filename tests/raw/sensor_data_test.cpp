// The encodings of TIFF-structured sensor data, decoded into the mosaic.

#include "raw/camera_raw_reader.h"
#include "raw/raw_description.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_files.h"
#include "support/raw_sony.h"
#include "support/raw_tiff.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

std::vector<uint16_t> mosaic(const std::vector<uint8_t>& bytes) {
    const auto read = CameraRaw::read(bytes, "x.dng", false);
    return {read.samples->begin(), read.samples->end()};
}

TEST(SensorData, EveryDNGLayoutDecodesToItsMosaic) {
    using L = test::DNGOptions::Layout;
    const struct {
        std::string name;
        test::DNGOptions options;
    } cases[] = {
        {"16-bit words", {.layout = L::words}},
        {"16-bit big-endian words", {.layout = L::words, .bigEndian = true}},
        {"12 bits packed", {.bits = 12, .layout = L::packed}},
        {"14 bits packed in strips", {.width = 66, .bits = 14, .layout = L::packed, .rowsPerStrip = 7}},
        {"20-row strips for 39 rows", {.height = 39, .layout = L::words, .rowsPerStrip = 20}},
        {"lossless JPEG strips", {.layout = L::jpegStrips, .rowsPerStrip = 16}},
        {"two-component JPEG strips", {.bits = 14, .layout = L::jpegStrips, .rowsPerStrip = 20, .components = 2}},
        {"tiles with partial edges",
         {.width = 100, .height = 60, .bits = 12, .layout = L::jpegTiles, .tileWidth = 32, .tileHeight = 16}},
        {"two-component tiles",
         {.width = 100, .height = 60, .layout = L::jpegTiles, .tileWidth = 32, .tileHeight = 32, .components = 2}},
        {"linearised", {.bits = 12, .layout = L::packed, .linearization = std::vector<uint32_t>{0, 5, 9, 70000, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::buildDNG(c.options);
        EXPECT_EQ(mosaic(file.bytes), file.mosaic);
    }
}

TEST(SensorData, TwelveBitSamplesAreReadMostSignificantBitFirst) {
    test::TIFFWriter w;
    const auto d = w.directory();
    const auto data = w.block(std::vector<uint8_t>(24, 0));
    w.bytes(d, 50706, 1, {1, 4, 0, 0});
    w.shorts(d, 262, {32803});
    w.longs(d, 256, {16});
    w.longs(d, 257, {1});
    w.shorts(d, 258, {12});
    w.shorts(d, 33421, {2, 2});
    w.bytes(d, 33422, 1, {0, 1, 1, 2});
    w.blockOffsets(d, 273, {data});
    w.longs(d, 279, {24});
    auto file = w.build();
    const auto at = file.size() - 24;
    file[at] = 0xAB;
    file[at + 1] = 0xCD;
    file[at + 2] = 0xEF;
    const auto out = RawDescription(TIFFFile(file, 0), "x.dng").decode(file);
    EXPECT_EQ(out[0], 0xABC);
    EXPECT_EQ(out[1], 0xDEF);
}

TEST(SensorData, CR2SlicesAreLaidSideBySide) {
    for (const auto& slices : std::vector<std::vector<int64_t>>{{}, {1, 40, 56}, {2, 32, 32}, {3, 28, 12}}) {
        const auto file = test::buildCR2({.width = 96, .height = 32, .slices = slices});
        EXPECT_EQ(mosaic(file.bytes), file.mosaic) << slices.size();
    }
    // Slices wider in all than the decoded samples are refused, not read past.
    auto file = test::buildCR2({.width = 96, .height = 32, .slices = {2, 32, 32}});
    const std::vector<uint8_t> slices{2, 0, 32, 0, 32, 0};
    const auto at =
        std::search(file.bytes.begin(), file.bytes.end(), slices.begin(), slices.end()) - file.bytes.begin();
    file.bytes[static_cast<size_t>(at + 2)] = 90;  // two slices of 90 and one of 32
    EXPECT_EQ(test::failureMessage([&] { mosaic(file.bytes); }),
              "x.dng tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.");
}

TEST(SensorData, SonyBlocks) {
    for (const auto& knots : std::vector<std::vector<uint16_t>>{{}, {4000, 8000, 12000, 15000}}) {
        const auto file = test::buildARW({.width = 96, .height = 32, .knots = knots});
        EXPECT_EQ(mosaic(file.bytes), file.mosaic);
    }
    // One place for both extremes: the fifteenth step runs past the block and reads zero.
    test::ARWOptions o{.width = 32, .height = 32};
    auto file = test::buildARW(o);
    const auto data = file.bytes.size() - 32 * 32;
    std::fill_n(file.bytes.begin() + static_cast<ptrdiff_t>(data), 16, 0xFF);
    for (size_t i = 0; i < 4; ++i) file.bytes[data + i] = 0;
    file.bytes[data] = 0xFF;
    file.bytes[data + 1] = 0x03;  // max 1023, min 0, both at place 0, steps 124, then 127
    const auto out = mosaic(file.bytes);
    const auto curve = test::sonyCurve({});
    EXPECT_EQ(out[0], curve[2 * 1023] >> 2);
    EXPECT_EQ(out[2], curve[2 * (124 << 3)] >> 2);  // a spread of 1023 shifts the steps by 3
    EXPECT_EQ(out[4], curve[2 * (127 << 3)] >> 2);
    EXPECT_EQ(out[30], 0);  // the fifteenth step
}

TEST(SensorData, DataThatCannotFillTheMosaicAreRefused) {
    const auto file = test::buildDNG({.bits = 12, .layout = test::DNGOptions::packed});
    auto cut = file.bytes;
    cut.resize(cut.size() - 10);
    EXPECT_EQ(test::failureMessage([&] { mosaic(cut); }), "x.dng está incompleto.");
    // A mosaic of 32768 × 32768 declared over a few bytes allocates nothing.
    test::TIFFWriter w;
    const auto d = w.directory();
    const auto data = w.block(std::vector<uint8_t>(64, 0x55));
    w.bytes(d, 50706, 1, {1, 4, 0, 0});
    w.shorts(d, 262, {32803});
    w.longs(d, 256, {32768});
    w.longs(d, 257, {32768});
    w.longs(d, 50829, {0, 0, 16000, 16000});
    w.shorts(d, 259, {7});
    w.shorts(d, 33421, {2, 2});
    w.bytes(d, 33422, 1, {0, 1, 1, 2});
    w.blockOffsets(d, 273, {data});
    w.longs(d, 279, {64});
    EXPECT_EQ(test::failureMessage([&] { mosaic(w.build()); }), "x.dng está incompleto.");
    w.longs(d, 256, {32769});
    EXPECT_EQ(test::failureMessage([&] { mosaic(w.build()); }), "x.dng tiene unas dimensiones no admitidas.");
}

}  // namespace
}  // namespace tarvo

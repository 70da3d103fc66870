// The encodings of TIFF-structured sensor data, decoded into the mosaic.

#include "raw/camera_raw_reader.h"
#include "raw/raw_description.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_files.h"
#include "support/raw_jpeg.h"
#include "support/raw_sony.h"
#include "support/raw_tiff.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tarvo {
namespace {

std::vector<uint16_t> mosaic(const std::vector<uint8_t>& bytes) {
    const auto read = CameraRaw::read(bytes, "x.dng", false);
    return {read.samples->begin(), read.samples->end()};
}

// What every DNG directory written by hand here holds: the version, the
// colour-filter photometry, the size and an RGGB pattern.
void bayerDirectory(test::TIFFWriter& w, test::TIFFWriter::Id d, uint32_t width, uint32_t height) {
    w.bytes(d, 50706, 1, {1, 4, 0, 0});
    w.shorts(d, 262, {32803});
    w.longs(d, 256, {width});
    w.longs(d, 257, {height});
    w.shorts(d, 33421, {2, 2});
    w.bytes(d, 33422, 1, {0, 1, 1, 2});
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
        {"10-bit rows ending inside a byte", {.width = 34, .height = 32, .bits = 10, .layout = L::packed}},
        {"10-bit rows ending inside a byte, in strips",
         {.width = 302, .height = 201, .bits = 10, .layout = L::packed, .rowsPerStrip = 16}},
        {"12-bit rows ending inside a byte, in strips",
         {.width = 35, .height = 33, .bits = 12, .layout = L::packed, .rowsPerStrip = 5}},
        {"14-bit rows ending inside a byte", {.width = 45, .height = 40, .bits = 14, .layout = L::packed}},
        {"20-row strips for 39 rows", {.height = 39, .layout = L::words, .rowsPerStrip = 20}},
        {"lossless JPEG strips", {.layout = L::jpegStrips, .rowsPerStrip = 16}},
        {"two-component JPEG strips", {.bits = 14, .layout = L::jpegStrips, .rowsPerStrip = 20, .components = 2}},
        {"tiles with partial edges",
         {.width = 100, .height = 60, .bits = 12, .layout = L::jpegTiles, .tileWidth = 32, .tileHeight = 16}},
        {"two-component tiles",
         {.width = 100, .height = 60, .layout = L::jpegTiles, .tileWidth = 32, .tileHeight = 32, .components = 2}},
        {"linearised", {.bits = 12, .layout = L::packed, .linearization = std::vector<uint32_t>{0, 5, 9, 70000, 2}}},
        {"word tiles", {.width = 64, .height = 48, .layout = L::wordTiles, .tileWidth = 32, .tileHeight = 16}},
        {"big-endian word tiles with partial edges",
         {.width = 100, .height = 60, .layout = L::wordTiles, .tileWidth = 32, .tileHeight = 16, .bigEndian = true}},
        {"12-bit packed tiles with partial edges",
         {.width = 100, .height = 60, .bits = 12, .layout = L::packedTiles, .tileWidth = 32, .tileHeight = 16}},
        {"14-bit packed tiles, rows ending inside a byte",
         {.width = 50, .height = 40, .bits = 14, .layout = L::packedTiles, .tileWidth = 20, .tileHeight = 16}},
        {"one tile larger than the image",
         {.width = 40, .height = 36, .bits = 12, .layout = L::packedTiles, .tileWidth = 48, .tileHeight = 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::buildDNG(c.options);
        EXPECT_EQ(mosaic(file.bytes), file.mosaic);
    }
}

// Tiles are placed by their position in the grid; a grid they cannot fill
// or place is refused, never read into the wrong places.
TEST(SensorData, UncompressedTilesThatCannotBePlacedAreRefused) {
    const auto tiled = [](uint32_t tileWidth, int64_t drop) {
        test::TIFFWriter w;
        const auto d = w.directory();
        std::vector<test::TIFFWriter::Id> blocks;
        for (int64_t i = 0; i < 4 - drop; ++i) blocks.push_back(w.block(std::vector<uint8_t>(2 * 32 * 16, 7)));
        bayerDirectory(w, d, 64, 32);
        w.longs(d, 322, {tileWidth});
        w.longs(d, 323, {16});
        w.blockOffsets(d, 324, blocks);
        w.longs(d, 325, std::vector<uint32_t>(blocks.size(), 2 * 32 * 16));
        return w.build();
    };
    EXPECT_EQ(mosaic(tiled(32, 0)), std::vector<uint16_t>(64 * 32, 0x0707));
    EXPECT_EQ(test::failureMessage([&] { mosaic(tiled(32, 1)); }), "x.dng está incompleto.");
    EXPECT_EQ(test::failureMessage([&] { mosaic(tiled(0, 0)); }), "x.dng tiene unas dimensiones no admitidas.");
    // Tiles too short for 12-bit samples, let alone for words.
    auto file = test::buildDNG({.width = 64, .height = 32, .bits = 12, .layout = test::DNGOptions::packedTiles});
    file.bytes.resize(file.bytes.size() - 1);
    EXPECT_EQ(test::failureMessage([&] { mosaic(file.bytes); }), "x.dng está incompleto.");
}

// The same for lossless JPEG: every tile of the grid needs a stream that
// covers its part of the mosaic, or the samples it leaves out stay unwritten.
TEST(SensorData, LosslessJPEGTilesThatCannotFillTheGridAreRefused) {
    const auto tiled = [](int64_t tiles, int64_t jpegWidth, int64_t jpegHeight) {
        test::TIFFWriter w;
        const auto d = w.directory();
        std::vector<test::TIFFWriter::Id> blocks;
        std::vector<uint32_t> counts;
        const std::vector<uint16_t> samples(static_cast<size_t>(jpegWidth * jpegHeight), 700);
        for (int64_t i = 0; i < tiles; ++i) {
            const auto stream = test::encodeLosslessJPEG(
                samples, {.width = jpegWidth, .height = jpegHeight, .components = 1, .precision = 12});
            counts.push_back(static_cast<uint32_t>(stream.size()));
            blocks.push_back(w.block(stream));
        }
        bayerDirectory(w, d, 64, 32);
        w.shorts(d, 259, {7});
        w.shorts(d, 258, {12});
        w.longs(d, 322, {32});
        w.longs(d, 323, {16});
        w.blockOffsets(d, 324, blocks);
        w.longs(d, 325, counts);
        return w.build();
    };
    EXPECT_EQ(mosaic(tiled(4, 32, 16)), std::vector<uint16_t>(64 * 32, 700));
    for (const auto& [tiles, width, height] : {std::tuple{3, 32, 16}, std::tuple{4, 16, 16}, std::tuple{4, 32, 8}}) {
        SCOPED_TRACE(testing::Message() << tiles << " tiles of " << width << " × " << height);
        EXPECT_EQ(test::failureMessage([&] { mosaic(tiled(tiles, width, height)); }), "x.dng está incompleto.");
    }
}

TEST(SensorData, TwelveBitSamplesAreReadMostSignificantBitFirst) {
    test::TIFFWriter w;
    const auto d = w.directory();
    const auto data = w.block(std::vector<uint8_t>(24, 0));
    bayerDirectory(w, d, 16, 1);
    w.shorts(d, 258, {12});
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

// TIFF starts every row on a byte: the two bits after a row of three 10-bit
// samples are padding, never the start of the next row.
TEST(SensorData, PackedRowsThatEndInsideAByteStartTheNextOnAByte) {
    const auto decode = [](std::vector<uint8_t> rows) {
        test::TIFFWriter w;
        const auto d = w.directory();
        const auto count = static_cast<uint32_t>(rows.size());
        const auto data = w.block(std::move(rows));
        bayerDirectory(w, d, 3, 2);
        w.shorts(d, 258, {10});
        w.blockOffsets(d, 273, {data});
        w.longs(d, 279, {count});
        const auto file = w.build();
        const auto out = RawDescription(TIFFFile(file, 0), "x.dng").decode(file);
        return std::vector<uint16_t>(out.begin(), out.end());
    };
    const std::vector<uint8_t> rows = {0xFF, 0xC0, 0x05, 0x54, 0x00, 0x60, 0x02, 0xA8};
    EXPECT_EQ(decode(rows), (std::vector<uint16_t>{0x3FF, 0, 0x155, 1, 0x200, 0xAA}));
    // Without the padding of its last row the strip cannot fill the mosaic.
    EXPECT_EQ(test::failureMessage([&] { decode({rows.begin(), rows.end() - 1}); }), "x.dng está incompleto.");
}

// Each strip holds RowsPerStrip rows: padding after a strip's rows is skipped,
// and a strip short of its rows is damage, never a reason to read the next
// strip's rows into its place.
TEST(SensorData, StripsHoldTheRowsTheirDirectorySays) {
    constexpr uint32_t width = 6;
    constexpr uint32_t height = 12;
    // Row r holds the value 100 + r in every sample; strips of 4 rows with
    // `extra` rows' bytes more (or fewer) in each.
    const auto decode = [&](int bits, std::vector<int> extra) {
        const int64_t rowBytes = bits == 16 ? 2 * width : (width * bits + 7) / 8;
        test::TIFFWriter w;
        const auto d = w.directory();
        std::vector<test::TIFFWriter::Id> blocks;
        std::vector<uint32_t> counts;
        uint32_t row = 0;
        for (const int more : extra) {
            std::vector<uint8_t> bytes;
            for (int r = 0; r < 4 + more; ++r, ++row) {
                const uint32_t v = 100 + row;
                if (bits == 16) {
                    for (uint32_t x = 0; x < width; ++x) bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
                } else {  // 12 bits, most significant first: two samples in three bytes
                    for (uint32_t x = 0; x < width; x += 2)
                        bytes.insert(bytes.end(), {uint8_t(v >> 4), uint8_t(((v & 15) << 4) | (v >> 8)), uint8_t(v)});
                }
            }
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), (4 + more) * rowBytes);
            counts.push_back(static_cast<uint32_t>(bytes.size()));
            blocks.push_back(w.block(std::move(bytes)));
        }
        bayerDirectory(w, d, width, height);
        w.shorts(d, 258, {static_cast<uint32_t>(bits)});
        w.longs(d, 278, {4});
        w.blockOffsets(d, 273, blocks);
        w.longs(d, 279, counts);
        const auto file = w.build();
        const auto out = RawDescription(TIFFFile(file, 0), "x.dng").decode(file);
        return std::vector<uint16_t>(out.begin(), out.end());
    };
    for (const int bits : {16, 12}) {
        SCOPED_TRACE(bits);
        std::vector<uint16_t> rows;
        for (uint32_t r = 0; r < height; ++r) rows.insert(rows.end(), width, static_cast<uint16_t>(100 + r));
        EXPECT_EQ(decode(bits, {0, 0, 0}), rows);
        // A row of padding after the first strip (row 104 of the writer):
        // the second strip's rows still start at row 4.
        std::vector<uint16_t> skipped(rows.begin(), rows.begin() + 4 * width);
        for (uint32_t r = 4; r < height; ++r) skipped.insert(skipped.end(), width, static_cast<uint16_t>(101 + r));
        EXPECT_EQ(decode(bits, {1, 0, 0}), skipped);
        // The middle strip one row short, the last one row long: as many bytes in all.
        EXPECT_EQ(test::failureMessage([&] { decode(bits, {0, -1, 1}); }), "x.dng está incompleto.");
    }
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
    // Slices that leave columns uncovered, among them a count of 2^32 − 16
    // slices of no width, are refused before any decoding.
    for (const auto& widths : std::vector<std::vector<uint8_t>>{{0xF0, 0xFF, 0, 0, 0, 0}, {2, 0, 32, 0, 31, 0}}) {
        auto narrow = test::buildCR2({.width = 96, .height = 32, .slices = {2, 32, 32}});
        std::ranges::copy(widths, narrow.bytes.begin() + at);
        EXPECT_EQ(test::failureMessage([&] { mosaic(narrow.bytes); }),
                  "x.dng tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.");
    }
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
    bayerDirectory(w, d, 32768, 32768);
    w.longs(d, 50829, {0, 0, 16000, 16000});
    w.shorts(d, 259, {7});
    w.blockOffsets(d, 273, {data});
    w.longs(d, 279, {64});
    EXPECT_EQ(test::failureMessage([&] { mosaic(w.build()); }), "x.dng está incompleto.");
    w.longs(d, 256, {32769});
    EXPECT_EQ(test::failureMessage([&] { mosaic(w.build()); }), "x.dng tiene unas dimensiones no admitidas.");
    // A CR2 stream of a few kilobytes whose frame declares 32768 × 32768 samples.
    auto cr2 = test::buildCR2({.sensor = std::vector<uint32_t>{20, 2, 91, 61}}).bytes;
    const std::vector<uint8_t> frame{0xFF, 0xC3};
    const auto sof = std::search(cr2.begin(), cr2.end(), frame.begin(), frame.end()) - cr2.begin();
    std::ranges::copy(std::vector<uint8_t>{0x80, 0x00, 0x40, 0x00}, cr2.begin() + sof + 5);  // height, width
    EXPECT_EQ(test::failureMessage([&] { mosaic(cr2); }), "x.dng está incompleto.");
}

}  // namespace
}  // namespace tarvo

// Reading speed for a 24-megapixel light: plain 16-bit with saturation
// detection, tile-compressed against funpack, a header alone, and camera
// files of lossless JPEG: a CR2 in slices and a DNG in tiles.

#include "bench.h"

#include "image/fits.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/raw_jpeg.h"
#include "support/raw_tiff.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <cmath>
#include <random>

namespace tarvo::bench {

namespace {

// 24 million samples, shared by the FITS light, the mosaic, the CR2 and the DNG, so their times
// compare. The 16-bit light takes 48,000,000 bytes of data.
constexpr int64_t width = 6000;
constexpr int64_t height = 4000;

// A sky of 16-bit samples: a gradient, noise and a few saturated blocks.
std::filesystem::path writeLight(const Workspace& workspace) {
    auto path = workspace / "light16.fits";
    // The declared level equals the value the saturated blocks get below, so a reader that looks
    // for saturation has samples to find.
    std::vector<std::string> cards = {"SATURATE= 65535", "EXPTIME = 300.0"};
    const auto bytes = FITS::plainFITS(
        16, width, height, 1, cards, {{"BZERO", "32768"}}, width * height * 2, [](std::span<uint8_t> out) {
            // A fixed seed gives the same noise on each run with the same library.
            std::mt19937 random(7);
            std::normal_distribution<float> noise(0, 12);
            for (int64_t y = 0; y < height; ++y) {
                for (int64_t x = 0; x < width; ++x) {
                    // The gradient climbs from 1,200 in the first corner to about 1,300 in the
                    // opposite one.
                    float v = 1200.0f + static_cast<float>(x + y) * 0.01f + noise(random);
                    // The image is cut into squares of 500 pixels. Where the column and row
                    // numbers of a square add up to a multiple of 7, as in 0, 0 or 3, 4, its first
                    // 20 columns are saturated.
                    if ((x / 500 + y / 500) % 7 == 0 && x % 500 < 20) v = 65535;
                    // FITS holds 16-bit samples signed, and BZERO adds 32,768 back on reading:
                    // 65,535 is stored as 32,767 and 1,200 as -31,568.
                    const auto stored = static_cast<int16_t>(std::lround(v) - 32768);
                    storeBE16(out.data() + (y * width + x) * 2, static_cast<uint16_t>(stored));
                }
            }
        });
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(fd.get(), bytes.span(), path);
    fd.close(path);
    return path;
}

// A 14-bit mosaic of sky with noise, as a camera's light holds it.
std::vector<uint16_t> cameraMosaic() {
    std::vector<uint16_t> mosaic(static_cast<size_t>(width * height));
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 30);
    // Before noise the ramp runs from about 1,848 to 2,348. The clamp to 0 and 16,383 keeps the
    // samples within the 14 bits that both encoders below are told to expect.
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x)
            mosaic[static_cast<size_t>(y * width + x)] = static_cast<uint16_t>(
                std::clamp<long>(std::lround(2048.0f + static_cast<float>(x - y) * 0.05f + noise(random)), 0, 16383));
    return mosaic;
}

void writeBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(fd.get(), bytes, path);
    fd.close(path);
}

namespace Tag {
// Tag numbers of TIFF and of the raw formats built on it. The names width and height here hide the
// image's own inside this namespace, so the writers below name them with Tag in front.
constexpr uint16_t width = 256, height = 257, bits = 258, compression = 259, photometric = 262, make = 271,
                   stripOffsets = 273, stripByteCounts = 279, tileWidth = 322, tileLength = 323, tileOffsets = 324,
                   tileByteCounts = 325, cfaDimensions = 33421, cfaPattern = 33422, dngVersion = 50706,
                   canonSlices = 50752;
}  // namespace Tag

// A CR2 as the cameras write it: one stream of two components a column, cut
// into three vertical slices stored one after another.
std::filesystem::path writeCR2(const Workspace& workspace, const std::vector<uint16_t>& mosaic) {
    // Must divide the width exactly, because the loop below copies whole slices: 6000 / 2000 gives
    // three.
    constexpr int64_t sliceWidth = 2000;
    std::vector<uint16_t> stream;
    stream.reserve(mosaic.size());
    // Goes slice by slice and, within a slice, row by row. The sample at x 2000, y 0 therefore
    // comes after the whole first slice, at index 2000 × 4000 = 8,000,000.
    for (int64_t start = 0; start < width; start += sliceWidth)
        for (int64_t y = 0; y < height; ++y)
            stream.insert(stream.end(), mosaic.begin() + y * width + start,
                          mosaic.begin() + y * width + start + sliceWidth);
    // Two components a column halve the width: 3000 columns × 2 make the 6000 samples of a row, so
    // the frame holds exactly the stream.
    const auto jpeg = test::encodeLosslessJPEG(
        stream, {.width = width / 2, .height = height, .components = 2, .precision = 14, .predictor = 1});
    test::TIFFWriter tiff(true, 16);
    // The length is given because the text holds a zero byte, where a plain C string would end.
    tiff.headerBytes(8, std::string("CR\x02\0", 4));
    const auto ifd0 = tiff.directory();
    const auto raw = tiff.directory();
    const auto data = tiff.block(jpeg);
    tiff.ascii(ifd0, Tag::make, "Canon");
    tiff.next(ifd0, raw);
    tiff.shorts(raw, Tag::compression, {6});
    tiff.blockOffsets(raw, Tag::stripOffsets, {data});
    tiff.longs(raw, Tag::stripByteCounts, {static_cast<uint32_t>(jpeg.size())});
    // The number of slices before the last, their width and the width of the last: 2, 2000 and
    // 2000, which add up as 2 × 2000 + 2000 = 6000. A reader needs them to put the columns back in
    // place.
    tiff.shorts(raw, Tag::canonSlices, {width / sliceWidth - 1, sliceWidth, sliceWidth});
    tiff.headerPointer(12, raw);
    auto path = workspace / "light.cr2";
    writeBytes(path, tiff.build());
    return path;
}

// A DNG of 256 × 256 tiles of lossless JPEG, the right and bottom ones
// reaching past the image.
std::filesystem::path writeDNG(const Workspace& workspace, const std::vector<uint16_t>& mosaic) {
    // 6000 × 4000 takes 24 columns and 16 rows of tiles, 384 in all. The last column starts at
    // 5888 and holds 112 real columns; the last row starts at 3840 and holds 160 real rows.
    constexpr int64_t tile = 256;
    test::TIFFWriter tiff;
    const auto raw = tiff.directory();
    tiff.bytes(raw, Tag::dngVersion, 1, {1, 4, 0, 0});
    tiff.longs(raw, Tag::width, {width});
    tiff.longs(raw, Tag::height, {height});
    tiff.shorts(raw, Tag::bits, {14});
    tiff.shorts(raw, Tag::compression, {7});
    tiff.shorts(raw, Tag::photometric, {32803});
    tiff.shorts(raw, Tag::cfaDimensions, {2, 2});
    tiff.bytes(raw, Tag::cfaPattern, 1, {0, 1, 1, 2});
    tiff.longs(raw, Tag::tileWidth, {tile});
    tiff.longs(raw, Tag::tileLength, {tile});
    std::vector<test::TIFFWriter::Id> blocks;
    std::vector<uint32_t> counts;
    // One buffer serves all the tiles. Each pass overwrites it whole, with zeros past the image,
    // so nothing of the tile before remains.
    std::vector<uint16_t> samples(static_cast<size_t>(tile * tile));
    // Tiles go from left to right and then down, the order TIFF expects. Offsets and sizes are
    // added together, so entry n of both lists speaks of the same tile.
    for (int64_t y0 = 0; y0 < height; y0 += tile) {
        for (int64_t x0 = 0; x0 < width; x0 += tile) {
            for (int64_t y = 0; y < tile; ++y)
                for (int64_t x = 0; x < tile; ++x)
                    samples[static_cast<size_t>(y * tile + x)] =
                        x0 + x < width && y0 + y < height ? mosaic[static_cast<size_t>((y0 + y) * width + x0 + x)] : 0;
            const auto jpeg = test::encodeLosslessJPEG(
                samples, {.width = tile, .height = tile, .components = 1, .precision = 14, .predictor = 1});
            counts.push_back(static_cast<uint32_t>(jpeg.size()));
            blocks.push_back(tiff.block(jpeg));
        }
    }
    tiff.blockOffsets(raw, Tag::tileOffsets, blocks);
    tiff.longs(raw, Tag::tileByteCounts, counts);
    auto path = workspace / "light.dng";
    writeBytes(path, tiff.build());
    return path;
}

}  // namespace

// Each file is read once before its timed runs, so the rows measure decoding rather than the disk.
// The plain light written first is also the input that fpack compresses further down.
void readRows(Table& table, const Workspace& workspace) {
    const auto light = writeLight(workspace);
    FITS::read(light);  // the page cache holds the file from here on, as it would after a copy
    table.add("Lectura FITS 16 bits con saturación, 24 Mpx",
              bestOf(5, [&] { FITS::read(light, {.detectSaturation = true}); }), "≈ 50 ms");
    table.add("Solo la cabecera, 24 Mpx", bestOf(20, [&] { FITS::readHeader(light); }), "sin leer los datos");

    const auto mosaic = cameraMosaic();
    // Both camera files are written from the same mosaic while the list is built, before the first
    // of them is timed.
    for (const auto& [name, path] :
         {std::pair{"CR2", writeCR2(workspace, mosaic)}, std::pair{"DNG en teselas", writeDNG(workspace, mosaic)}}) {
        // An untimed read that brings the file into the page cache.
        FITS::read(path);
        table.add(fmt::format("Lectura {} sin pérdida, 24 Mpx", name), bestOf(5, [&] { FITS::read(path); }),
                  "≈ 300 ms");
    }

    for (const auto& [name, flags] : std::vector<std::pair<std::string, std::string>>{{"Rice", "-r"}, {"GZIP", "-g"}}) {
        const auto packed = workspace / (name + ".fits.fz");
        const auto command = fmt::format("fpack {} -O '{}' '{}' 2>/dev/null", flags, packed.string(), light.string());
        // Any failing status of fpack becomes a note, and the loop goes on with the next
        // compression.
        if (timeCommand(command) < 0) {
            table.note(fmt::format("{}: fpack no está instalado", name));
            continue;
        }
        // An error in one compression turns into a row of text, so the other is still measured and
        // the rest of the table survives.
        try {
            const double ours = bestOf(3, [&] { FITS::read(packed); });
            const double theirs =
                bestOf(3, [&] { timeCommand(fmt::format("funpack -S '{}' > /dev/null 2>&1", packed.string())); });
            table.add(fmt::format("Lectura {} (fpack), 24 Mpx", name), ours,
                      theirs < 0 ? std::string("funpack no pudo leerlo")
                                 : fmt::format("< funpack: {:.1f} ms", theirs * 1000));
        } catch (...) {
            // In the window's words: a file error's own text is the system's, in English.
            table.note(fmt::format("{}: {}", name, failureDescription(std::current_exception())));
        }
    }
}

}  // namespace tarvo::bench

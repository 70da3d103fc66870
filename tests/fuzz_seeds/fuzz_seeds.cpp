// Writes the fuzzers' starting corpus: one small file for every format,
// sample type, codec and layout the readers know, made by the test encoders,
// and a project file. Usage: tarvo-fuzz-seeds FOLDER

#include "hdr/hdr_project.h"
#include "support/files.h"
#include "support/raw_files.h"
#include "support/tile_fixtures.h"
#include "support/xisf_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;

// The single check after the write also covers a failed open, because a stream that could not open
// stays in its failed state. The file is truncated first, so a second run into the same folder
// replaces the earlier seeds.
void write(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A sawtooth from 0 up to, but not including, scale. With scale 255, sample 34 is 248.2 and sample
// 35 is 255.5 wrapped to 0.5.
std::vector<double> ramp(int64_t count, double scale) {
    std::vector<double> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = std::fmod(static_cast<double>(i) * 7.3, scale);
    return values;
}

void imageSeeds(const fs::path& folder) {
    constexpr int64_t width = 40, height = 33;
    // FITS gives the sample type as a bit count, negative for floating point. The 8-bit ramp stops
    // below 255 and the others below 30000, so the values also fit a byte and a signed 16-bit
    // integer.
    for (const int bits : {8, 16, 32, -32, -64}) {
        const auto values = ramp(width * height * 3, bits == 8 ? 255 : 30000);
        write(folder / fmt::format("plain_{}.fits", bits), plainFITSFile(bits, width, height, 3, values));
        // The extension holds one plane, so it takes the first 40 × 33 = 1320 of the 3960 samples
        // made for three planes.
        write(folder / fmt::format("extension_{}.fits", bits),
              extensionFile({}, {imageUnit(bits, width, height, 1, std::span(values).first(width * height))}));
    }
    // Tile compression by the reference packer, run as a black box.
    const TemporaryFolder scratch;
    const auto values = ramp(100 * 70, 20000);
    write(scratch / "source.fits",
          plainFITSFile(16, 100, 70, 1, values, {fitsCard("BZERO", "32768"), fitsCard("EXPTIME", "30")}));
    const auto floats = ramp(100 * 70, 2000);
    write(scratch / "floats.fits", plainFITSFile(-32, 100, 70, 1, floats));
    // Each row names the seed, the scratch file it is packed from and the packer's options. The 30
    // × 20 tiles do not divide 100 × 70 evenly: the last tile in each direction is 10 samples
    // across, which gives the readers short tiles at the edges.
    const struct {
        const char* name;
        const char* source;
        const char* options;
    } packings[] = {{"rice", "source", "-r"},         {"gzip1", "source", "-g"},
                    {"gzip2", "source", "-g2"},       {"tiles", "source", "-r -t 30,20"},
                    {"quantised", "floats", "-q 4"},  {"dithered", "floats", "-qz 4"},
                    {"lossless", "floats", "-q 0 -g"}};
    for (const auto& packing : packings) {
        // A packing that throws is reported and skipped; the other seeds are still written and the
        // program can still end with status 0.
        try {
            const auto packed = fpackAndFunpack(scratch / (std::string(packing.source) + ".fits"), packing.options);
            fs::copy_file(packed.packed, folder / fmt::format("packed_{}.fits", packing.name),
                          fs::copy_options::overwrite_existing);
        } catch (const std::exception& error) {
            std::cerr << "sin " << packing.name << ": " << error.what() << '\n';
        }
    }

    // n counts the 20 pairs of format and codec, and its remainders spread the other settings over
    // them. n % 4 is the codec's place in the list, so zlib is the interleaved one; as 4 and 5
    // share no factor, each codec meets each remainder of 5 once. For example n = 9 is UInt32 with
    // zlib: big-endian, interleaved, embedded and not shuffled.
    int n = 0;
    for (const std::string format : {"UInt8", "UInt16", "UInt32", "Float32", "Float64"})
        for (const std::string codec : {"", "zlib", "lz4", "lz4hc"}) {
            XISFLayout layout{.width = 40, .height = 33, .channels = 3, .sampleFormat = format, .codec = codec};
            layout.shuffled = !codec.empty() && n % 2 == 0;
            layout.bigEndian = n % 3 == 0;
            layout.interleaved = n % 4 == 1;
            layout.place = n % 5 == 2 ? XISFLayout::Place::inlined
                                      : (n % 5 == 4 ? XISFLayout::Place::embedded : XISFLayout::Place::attachment);
            write(folder / fmt::format("image_{}_{}.xisf", format, codec.empty() ? "raw" : codec),
                  xisfFile(layout, patternedSamples(layout)));
            ++n;
        }

    using DNG = DNGOptions;
    // The builders are stored as functions and run in the loop below, so one that throws is caught
    // there on its own and the rest still get their turn.
    const std::vector<std::pair<std::string, std::function<RawFile()>>> raws = {
        {"whole.cr2", [] { return buildCR2({}); }},
        {"sliced.cr2",
         [] {
             return buildCR2({.slices = {2, 32, 32}, .sensor = std::vector<uint32_t>{20, 2, 91, 61}});
         }},
        {"lossless.nef", [] { return buildNEF({.coding = {.width = 64, .height = 48, .bits = 12}}); }},
        {"curve.nef",
         [] {
             NEFFileOptions o{.coding = {.width = 64, .height = 48, .bits = 12}};
             o.coding.version[0] = 0x44;
             o.coding.version[1] = 0x20;
             // 257 points rising by 15 run from 0 to 256 × 15 = 3840, inside the 0 to 4095 of 12
             // bits.
             for (int i = 0; i < 257; ++i) o.coding.curve.push_back(static_cast<uint16_t>(i * 15));
             o.coding.split = 24;
             return buildNEF(o);
         }},
        {"plain.arw", [] { return buildARW({}); }},
        {"curve.arw",
         [] {
             return buildARW({.knots = {0, 0, 0, 0, 0, 4096}});
         }},
        {"words.dng", [] { return buildDNG({.layout = DNG::words, .rowsPerStrip = 16}); }},
        {"packed.dng", [] { return buildDNG({.bits = 12, .layout = DNG::packed}); }},
        {"strips.dng", [] { return buildDNG({.layout = DNG::jpegStrips, .rowsPerStrip = 24}); }},
        {"tiles.dng",
         [] {
             return buildDNG({.layout = DNG::jpegTiles, .defaultCrop = std::vector<uint32_t>{2, 2, 40, 40}});
         }},
        {"word_tiles.dng",
         [] {
             // 100 × 60 needs 4 columns and 4 rows of 32 × 16 tiles; the last column holds 4 real
             // pixels and the last row 12.
             return buildDNG({.width = 100, .height = 60, .layout = DNG::wordTiles, .tileWidth = 32, .tileHeight = 16});
         }},
        {"packed_tiles.dng",
         [] {
             return buildDNG({.width = 100,
                              .height = 60,
                              .bits = 12,
                              .layout = DNG::packedTiles,
                              .tileWidth = 32,
                              .tileHeight = 16});
         }},
        {"flat.cr3",
         [] { return buildCR3File({.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64}}); }},
        {"wavelet.cr3",
         [] {
             return buildCR3File(
                 {.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64, .levels = 2}});
         }},
    };
    for (const auto& [name, build] : raws) {
        try {
            write(folder / name, build().bytes);
        } catch (const std::exception& error) {
            std::cerr << "sin " << name << ": " << error.what() << '\n';
        }
    }
    // Files that must be refused at once, whatever they declare.
    for (const auto& crafted : craftedRawFiles()) write(folder / ("crafted_" + crafted.name), crafted.bytes);
}

// The paths are only text in the project: nothing here opens them, so they need not exist.
void projectSeeds(const fs::path& folder) {
    HDRProject project;
    project.longPath = "/datos/M42/master_300s.fits";
    project.shortPath = "/datos/M42/master_30s.fits";
    project.intermediates = {"/datos/M42/master_90s.fits"};
    project.focus = HDRProject::Point{.x = 120, .y = 80};
    project.look = HDRPreviewLook::compressedFITS;
    // Kept in a variable because the span below takes its address and length, which must come from
    // one string that is still alive.
    const auto text = project.json();
    write(folder / "project.noctilume", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace
}  // namespace tarvo::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "uso: tarvo-fuzz-seeds CARPETA\n";
        return 1;
    }
    try {
        const std::filesystem::path root(argv[1]);
        // The folders come first because write does not create them; existing ones are left as
        // they are. Errors not caught for a single seed end up below and give status 1.
        std::filesystem::create_directories(root / "image_reader");
        std::filesystem::create_directories(root / "hdr_project");
        tarvo::test::imageSeeds(root / "image_reader");
        tarvo::test::projectSeeds(root / "hdr_project");
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}

/*
 * Builds small raw files in memory, each paired with the mosaic that decoding it should yield, and
 * can ask an external tool for a second opinion. The build functions share one pattern: testMosaic
 * makes samples from a seed, a format's encoder codes them, and a TIFFWriter or buildCR3 wraps the
 * result. Where an encoder returns its own mosaic, that one is kept as the expectation instead of
 * the source. craftedRawFiles makes files whose headers and contents disagree or are empty, and
 * unprocessedRaw runs a command on a file and parses the PGM it writes.
 */
#include "support/raw_files.h"

#include "support/files.h"
#include "support/raw_cr3.h"
#include "support/raw_jpeg.h"
#include "support/raw_sony.h"
#include "support/raw_tiff.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tarvo::test {

namespace {

namespace Tag {
constexpr uint16_t newSubfileType = 254, width = 256, height = 257, bits = 258, compression = 259, photometric = 262,
                   make = 271, model = 272, stripOffsets = 273, samplesPerPixel = 277, rowsPerStrip = 278,
                   stripByteCounts = 279, dateTime = 306, subIFDs = 330, tileWidth = 322, tileLength = 323,
                   tileOffsets = 324, tileByteCounts = 325, cfaDimensions = 33421, cfaPattern = 33422, exposure = 33434,
                   exif = 34665, iso = 34855, dateOriginal = 36867, makerNote = 37500, dngVersion = 50706,
                   linearization = 50712, whiteLevel = 50717, cropOrigin = 50719, cropSize = 50720, canonSlices = 50752,
                   activeArea = 50829;
}  // namespace Tag

constexpr uint32_t cfaPhotometric = 32803;

// A linear congruential generator in wrapping 32-bit arithmetic, so a seed gives the same sequence
// on every platform. The low bits of such a generator repeat quickly, and next() drops 8 of them,
// leaving values below 2^24.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

private:
    uint32_t state_;
};

// The shooting data shared by the CR2, NEF and ARW builders. The directory must already exist in
// the same writer.
void exifCards(TIFFWriter& tiff, TIFFWriter::Id exif) {
    tiff.rationals(exif, Tag::exposure, {{30, 1}});
    tiff.shorts(exif, Tag::iso, {800});
    tiff.ascii(exif, Tag::dateOriginal, "2024:01:05 22:10:03");
}

// Despite the name, the order follows big: 0x1234 becomes 12 34 when it is set and 34 12
// otherwise.
std::vector<uint8_t> littleWords(std::span<const uint16_t> v, bool big) {
    std::vector<uint8_t> out;
    for (const auto s : v) {
        if (big)
            out.insert(out.end(), {uint8_t(s >> 8), uint8_t(s)});
        else
            out.insert(out.end(), {uint8_t(s), uint8_t(s >> 8)});
    }
    return out;
}

}  // namespace

// Mixes a noisy gradient with flat areas and planted extremes. bits has to be at least 2, because
// top / 2 is a divisor, and at most 16 for the samples to fit. The same arguments give the same
// samples.
std::vector<uint16_t> testMosaic(int64_t width, int64_t height, int bits, uint32_t seed) {
    Random random(seed);
    const int64_t top = (int64_t{1} << bits) - 1;
    std::vector<uint16_t> out(static_cast<size_t>(width * height));
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            int64_t v;
            // At 14 bits the flat value is 8191. The other samples add a gradient below 8191 to
            // noise of at most 4095, so without the planted ones nothing reaches 16383.
            if (y % 11 == 3 || (x / 8 + y / 8) % 5 == 2)
                v = top / 2;  // flat stretches for the run modes
            else
                v = (x * top / width + y * 13) % (top / 2) + random.next() % (top / 4 + 1);
            // Set after the base value, so the extremes also interrupt the flat stretches. Where
            // both conditions meet, zero wins.
            if (x % 37 == 5 && y % 3 == 0) v = top;  // a few extremes
            if (x % 41 == 7 && y % 5 == 1) v = 0;
            out[static_cast<size_t>(y * width + x)] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, top));
        }
    }
    return out;
}

RawFile buildCR2(const CR2Options& o, uint32_t seed) {
    RawFile file{.mosaic = testMosaic(o.width, o.height, 14, seed), .width = o.width, .height = o.height};
    // The stream holds the slices one after another, each top to bottom.
    std::vector<uint16_t> stream;
    std::vector<int64_t> widths;
    if (o.slices.empty())
        widths = {o.width};
    else {
        // The three numbers are a count, a width and the width of the last slice: 2, 100, 120
        // gives slices of 100, 100 and 120. They should add up to the image width, since the JPEG
        // below is sized from that width.
        for (int64_t s = 0; s < o.slices[0]; ++s) widths.push_back(o.slices[1]);
        widths.push_back(o.slices[2]);
    }
    int64_t start = 0;
    for (const int64_t w : widths) {
        // Each slice is written in full before the next begins, so a row of the JPEG is generally
        // not a row of the image. Columns past the image are filled with zeros.
        for (int64_t y = 0; y < o.height; ++y)
            for (int64_t x = start; x < start + w; ++x)
                stream.push_back(x < o.width ? file.mosaic[static_cast<size_t>(y * o.width + x)] : 0);
        start += w;
    }
    // The components of one JPEG pixel are neighbouring samples, so the JPEG's width is divided by
    // their number, and the image width should be a multiple of it.
    const auto jpeg = encodeLosslessJPEG(stream, {.width = o.width / o.components,
                                                  .height = o.height,
                                                  .components = o.components,
                                                  .precision = 14,
                                                  .predictor = o.predictor});
    TIFFWriter tiff(true, 16);
    // The length is given because the text ends in a zero byte that a plain string literal would
    // lose. The four bytes fill 8 to 11, just ahead of the raw directory's pointer at 12.
    tiff.headerBytes(8, std::string("CR\x02\0", 4));
    const auto ifd0 = tiff.directory();
    const auto exif = tiff.directory();
    const auto note = tiff.directory();
    const auto ifd1 = tiff.directory();
    const auto ifd2 = tiff.directory();
    const auto raw = tiff.directory();
    const auto thumb = tiff.block(std::vector<uint8_t>(64, 0x11));
    const auto data = tiff.block(jpeg);
    tiff.shorts(ifd0, Tag::width, {8});
    tiff.shorts(ifd0, Tag::height, {8});
    tiff.shorts(ifd0, Tag::compression, {6});
    tiff.ascii(ifd0, Tag::make, "Canon");
    tiff.ascii(ifd0, Tag::model, o.model);
    tiff.blockOffsets(ifd0, Tag::stripOffsets, {thumb});
    tiff.longs(ifd0, Tag::stripByteCounts, {64});
    tiff.ascii(ifd0, Tag::dateTime, "2024:01:05 22:10:03");
    tiff.pointers(ifd0, Tag::exif, {exif});
    exifCards(tiff, exif);
    // The note is a directory of this same writer, unlike the NEF note, which is a separately
    // built TIFF.
    tiff.embedded(exif, Tag::makerNote, note);
    tiff.shorts(note, 0x0001, {0, 0, 0, 0});
    if (o.sensor) {
        std::vector<uint32_t> info{34, static_cast<uint32_t>(o.width), static_cast<uint32_t>(o.height), 0, 0};
        info.insert(info.end(), o.sensor->begin(), o.sensor->end());
        // The given values start at index 5, and the list always ends up 17 long, with zeros for
        // the rest.
        info.resize(17, 0);
        tiff.shorts(note, 0x00E0, info);
    }
    // The directories form one chain with the raw one fourth; the header pointer set at the end
    // leads to it directly as well.
    tiff.next(ifd0, ifd1);
    tiff.next(ifd1, ifd2);
    tiff.next(ifd2, raw);
    for (const auto d : {ifd1, ifd2}) {
        tiff.longs(d, Tag::stripOffsets, {0});
        tiff.longs(d, Tag::stripByteCounts, {0});
    }
    tiff.shorts(raw, Tag::compression, {6});
    tiff.blockOffsets(raw, Tag::stripOffsets, {data});
    tiff.longs(raw, Tag::stripByteCounts, {static_cast<uint32_t>(jpeg.size())});
    // sliceTag changes only what the tag says. The samples are still ordered by slices, so a file
    // can declare a slicing that its data does not follow.
    if (o.sliceTag)
        tiff.longs(raw, Tag::canonSlices, *o.sliceTag);
    else if (!o.slices.empty())
        tiff.shorts(raw, Tag::canonSlices,
                    {static_cast<uint32_t>(o.slices[0]), static_cast<uint32_t>(o.slices[1]),
                     static_cast<uint32_t>(o.slices[2])});
    tiff.headerPointer(12, raw);
    file.bytes = tiff.build();
    return file;
}

// Two TIFF structures are built here, the file and the one inside its maker note. Their byte
// orders are set separately, the inner one by the coding options and the outer one by bigEndian,
// so all pairings can be made.
RawFile buildNEF(const NEFFileOptions& o, uint32_t seed) {
    const auto& c = o.coding;
    const NEFCurve curve = nefCurve(c);
    Random random(seed);
    std::vector<int32_t> targets(static_cast<size_t>(c.width * c.height));
    const auto base = testMosaic(c.width, c.height, 16, seed);
    // Folds the 16-bit samples into 0 to curve.max - 1, since the encoder works towards values of
    // this curve.
    for (size_t i = 0; i < targets.size(); ++i) targets[i] = static_cast<int32_t>(base[i] % curve.max);
    const auto coded = encodeNEF(targets, c);
    // The expectation is the mosaic the encoder reports, not the targets it was given.
    RawFile file{.mosaic = coded.mosaic, .width = c.width, .height = c.height};

    // The maker note carries its own TIFF header ten bytes in.
    TIFFWriter inner(c.little);
    const auto noteIFD = inner.directory();
    inner.bytes(noteIFD, 0x0001, 7, {'0', '2', '1', '0'});
    inner.bytes(noteIFD, 0x0096, 7, coded.parameters);
    std::vector<uint8_t> note{'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0};
    const auto innerBytes = inner.build();
    // The inner file is complete before it is appended, so its offsets count from its own header
    // and not from the start of the note.
    note.insert(note.end(), innerBytes.begin(), innerBytes.end());

    TIFFWriter tiff(!o.bigEndian);
    const auto ifd0 = tiff.directory();
    const auto exif = tiff.directory();
    const auto raw = tiff.directory();
    const auto data = tiff.block(coded.coded);
    tiff.ascii(ifd0, Tag::make, "NIKON CORPORATION");
    tiff.ascii(ifd0, Tag::model, o.model);
    tiff.pointers(ifd0, Tag::subIFDs, {raw});
    tiff.pointers(ifd0, Tag::exif, {exif});
    exifCards(tiff, exif);
    tiff.bytes(exif, Tag::makerNote, 7, note);
    tiff.longs(raw, Tag::newSubfileType, {0});
    tiff.longs(raw, Tag::width, {static_cast<uint32_t>(c.width)});
    tiff.longs(raw, Tag::height, {static_cast<uint32_t>(c.height)});
    tiff.shorts(raw, Tag::bits, {static_cast<uint32_t>(c.bits)});
    tiff.shorts(raw, Tag::compression, {34713});
    tiff.shorts(raw, Tag::photometric, {cfaPhotometric});
    tiff.blockOffsets(raw, Tag::stripOffsets, {data});
    tiff.shorts(raw, Tag::samplesPerPixel, {1});
    tiff.longs(raw, Tag::rowsPerStrip, {static_cast<uint32_t>(c.height)});
    tiff.longs(raw, Tag::stripByteCounts, {static_cast<uint32_t>(coded.coded.size())});
    tiff.shorts(raw, Tag::cfaDimensions, {2, 2});
    // The 2 by 2 colour pattern in reading order: red, green, green, blue.
    tiff.bytes(raw, Tag::cfaPattern, 1, {0, 1, 1, 2});
    file.bytes = tiff.build();
    return file;
}

// The curve made from the knots drives the encoder, and the mosaic it returns is the expectation,
// not the generated 11-bit pixels.
RawFile buildARW(const ARWOptions& o, uint32_t seed) {
    const auto curve = sonyCurve(o.knots);
    auto pixels = testMosaic(o.width, o.height, 11, seed);
    const auto coded = encodeARW(pixels, o.width, o.height, curve);
    RawFile file{.mosaic = coded.mosaic, .width = o.width, .height = o.height};
    TIFFWriter tiff(true);
    const auto ifd0 = tiff.directory();
    const auto exif = tiff.directory();
    const auto raw = tiff.directory();
    const auto data = tiff.block(coded.coded);
    tiff.ascii(ifd0, Tag::make, "SONY");
    tiff.ascii(ifd0, Tag::model, o.model);
    tiff.pointers(ifd0, Tag::subIFDs, {raw});
    tiff.pointers(ifd0, Tag::exif, {exif});
    exifCards(tiff, exif);
    tiff.longs(raw, Tag::newSubfileType, {0});
    tiff.longs(raw, Tag::width, {static_cast<uint32_t>(o.width)});
    tiff.longs(raw, Tag::height, {static_cast<uint32_t>(o.height)});
    tiff.shorts(raw, Tag::bits, {12});
    tiff.shorts(raw, Tag::compression, {32767});
    tiff.shorts(raw, Tag::photometric, {cfaPhotometric});
    tiff.blockOffsets(raw, Tag::stripOffsets, {data});
    tiff.shorts(raw, Tag::samplesPerPixel, {1});
    tiff.longs(raw, Tag::rowsPerStrip, {static_cast<uint32_t>(o.height)});
    tiff.longs(raw, Tag::stripByteCounts, {static_cast<uint32_t>(coded.coded.size())});
    tiff.shorts(raw, Tag::cfaDimensions, {2, 2});
    tiff.bytes(raw, Tag::cfaPattern, 1, {0, 1, 1, 2});
    // Written only when there are knots. They are the same ones the curve above was made from, so
    // tag and coded data agree.
    if (!o.knots.empty()) tiff.shorts(raw, 0x7010, {o.knots.begin(), o.knots.end()});
    file.bytes = tiff.build();
    return file;
}

// A given mosaic must hold width times height samples, because the tiles and strips index it
// unchecked. The first directory describes a reduced image and carries no pixels; the raw one
// hangs below it as a sub-directory.
RawFile buildDNG(const DNGOptions& o, uint32_t seed) {
    RawFile file{.mosaic = o.mosaic ? *o.mosaic : testMosaic(o.width, o.height, o.bits, seed),
                 .width = o.width,
                 .height = o.height};
    TIFFWriter tiff(!o.bigEndian);
    const auto ifd0 = tiff.directory();
    const auto raw = tiff.directory();
    tiff.bytes(ifd0, Tag::dngVersion, 1, {1, 4, 0, 0});
    tiff.ascii(ifd0, Tag::make, "Tarvo");
    tiff.ascii(ifd0, Tag::model, "Synthetic");
    if (o.exposureTime) tiff.rationals(ifd0, Tag::exposure, {*o.exposureTime});
    if (o.shutterSpeed) tiff.rationals(ifd0, 37377, {*o.shutterSpeed});
    const auto exifPlace = [](const ExposureRecord& r) { return r.place == ExposureRecord::exif; };
    // The Exif directory is created only if a record belongs there, so other files have no such
    // pointer at all. The remaining records go into the first or the raw directory.
    if (std::ranges::any_of(o.exposureRecords, exifPlace)) {
        const auto exif = tiff.directory();
        tiff.pointers(ifd0, Tag::exif, {exif});
        for (const auto& r : o.exposureRecords)
            if (exifPlace(r)) writeExposure(tiff, exif, r);
    }
    for (const auto& r : o.exposureRecords)
        if (!exifPlace(r)) writeExposure(tiff, r.place == ExposureRecord::first ? ifd0 : raw, r);
    tiff.longs(ifd0, Tag::newSubfileType, {1});
    tiff.shorts(ifd0, Tag::photometric, {2});
    tiff.pointers(ifd0, Tag::subIFDs, {raw});
    tiff.longs(raw, Tag::newSubfileType, {0});
    tiff.longs(raw, Tag::width, {static_cast<uint32_t>(o.width)});
    tiff.longs(raw, Tag::height, {static_cast<uint32_t>(o.height)});
    tiff.shorts(raw, Tag::bits, {static_cast<uint32_t>(o.bits)});
    tiff.shorts(raw, Tag::photometric, {cfaPhotometric});
    tiff.shorts(raw, Tag::samplesPerPixel, {1});
    tiff.shorts(raw, Tag::cfaDimensions, {2, 2});
    tiff.bytes(raw, Tag::cfaPattern, 1, {o.cfa.begin(), o.cfa.end()});
    if (o.activeArea) tiff.longs(raw, Tag::activeArea, *o.activeArea);
    if (o.defaultCrop) {
        // The option holds origin and then size in one list, which the format splits over two
        // tags.
        tiff.longs(raw, Tag::cropOrigin, {(*o.defaultCrop)[0], (*o.defaultCrop)[1]});
        tiff.longs(raw, Tag::cropSize, {(*o.defaultCrop)[2], (*o.defaultCrop)[3]});
    }
    if (o.linearization) tiff.shorts(raw, Tag::linearization, *o.linearization);
    if (o.white) tiff.longs(raw, Tag::whiteLevel, {*o.white});

    // A value of 0 puts the whole image into one strip.
    const int64_t rows = o.rowsPerStrip > 0 ? o.rowsPerStrip : o.height;
    std::vector<TIFFWriter::Id> blocks;
    std::vector<uint32_t> counts;
    // counts and blocks grow together, so entry i of both describes the same strip or tile. The
    // size is taken before the move, which leaves bytes without its contents.
    const auto add = [&](std::vector<uint8_t> bytes) {
        counts.push_back(static_cast<uint32_t>(bytes.size()));
        blocks.push_back(tiff.block(std::move(bytes)));
    };
    // Cuts a rectangle that may reach past the image. In an image 100 wide with tiles of 64, the
    // second tile covers columns 64 to 127, and 100 to 127 are zeros.
    const auto region = [&](int64_t x0, int64_t y0, int64_t w, int64_t h) {
        std::vector<uint16_t> out;  // padded with the edge's zeros
        for (int64_t y = y0; y < y0 + h; ++y)
            for (int64_t x = x0; x < x0 + w; ++x)
                out.push_back(x < o.width && y < o.height ? file.mosaic[static_cast<size_t>(y * o.width + x)] : 0);
        return out;
    };
    const auto jpeg = [&](std::span<const uint16_t> samples, int64_t w, int64_t h) {
        return encodeLosslessJPEG(
            samples,
            {.width = w / o.components, .height = h, .components = o.components, .precision = o.bits, .predictor = 6});
    };
    // Bit-packed rows, each starting on a byte.
    const auto packedRows = [&](std::span<const uint16_t> samples, int64_t w) {
        // Three 12-bit samples take 36 bits, so such a row fills 5 bytes and the next one starts
        // on a fresh byte.
        BitWriter bits(false);
        for (size_t i = 0; i < samples.size(); ++i) {
            bits.put(samples[i], o.bits);
            if ((i + 1) % static_cast<size_t>(w) == 0) bits.align();
        }
        return bits.bytes();
    };
    if (o.layout == DNGOptions::jpegTiles || o.layout == DNGOptions::wordTiles || o.layout == DNGOptions::packedTiles) {
        tiff.shorts(raw, Tag::compression, {o.layout == DNGOptions::jpegTiles ? 7u : 1u});
        tiff.longs(raw, Tag::tileWidth, {static_cast<uint32_t>(o.tileWidth)});
        tiff.longs(raw, Tag::tileLength, {static_cast<uint32_t>(o.tileHeight)});
        // Tiles run left to right and then down, and keep their full size even at the edges,
        // unlike the last strip below.
        for (int64_t y = 0; y < o.height; y += o.tileHeight) {
            for (int64_t x = 0; x < o.width; x += o.tileWidth) {
                const auto samples = region(x, y, o.tileWidth, o.tileHeight);
                if (o.layout == DNGOptions::jpegTiles)
                    add(jpeg(samples, o.tileWidth, o.tileHeight));
                else if (o.layout == DNGOptions::wordTiles)
                    add(littleWords(samples, o.bigEndian));
                else
                    add(packedRows(samples, o.tileWidth));
            }
        }
        tiff.blockOffsets(raw, Tag::tileOffsets, blocks);
        tiff.longs(raw, Tag::tileByteCounts, counts);
    } else {
        tiff.shorts(raw, Tag::compression, {o.layout == DNGOptions::jpegStrips ? 7u : 1u});
        tiff.longs(raw, Tag::rowsPerStrip, {static_cast<uint32_t>(rows)});
        for (int64_t y = 0; y < o.height; y += rows) {
            // The last strip holds only the rows that remain: 50 rows in strips of 16 give 16, 16,
            // 16 and 2.
            const int64_t h = std::min(rows, o.height - y);
            const auto samples = region(0, y, o.width, h);
            if (o.layout == DNGOptions::jpegStrips) {
                add(jpeg(samples, o.width, h));
            } else if (o.layout == DNGOptions::words) {
                add(littleWords(samples, o.bigEndian));
            } else {
                add(packedRows(samples, o.width));
            }
        }
        tiff.blockOffsets(raw, Tag::stripOffsets, blocks);
        tiff.longs(raw, Tag::stripByteCounts, counts);
    }
    // Done after the strips and tiles are coded, so the file stores the table's indices while the
    // expectation holds the looked-up values. Indices past the table use its last entry, so the
    // table needs at least one.
    if (o.linearization)
        for (auto& v : file.mosaic)
            v = static_cast<uint16_t>((*o.linearization)[std::min<size_t>(v, o.linearization->size() - 1)]);
    file.bytes = tiff.build();
    return file;
}

// The expectation comes from encodeCRX, which matters when the options include a quantisation map,
// because the frame then no longer holds the source exactly.
RawFile buildCR3File(const CR3FileOptions& o, uint32_t seed) {
    const auto& c = o.coding;
    const auto source = testMosaic(c.width, c.height, c.bits, seed);
    auto coded = encodeCRX(source, c);
    RawFile file{.mosaic = coded.mosaic, .width = c.width, .height = c.height};
    CR3Track track{.width = c.width,
                   .height = c.height,
                   .tileWidth = c.tileWidth,
                   .tileHeight = c.tileHeight,
                   .bits = c.bits,
                   .layout = c.layout,
                   .levels = c.levels,
                   .version = o.version,
                   .medianBits = o.medianBits,
                   .area = o.area,
                   .frame = std::move(coded.frame),
                   .headerSize = coded.headerSize};
    file.bytes = buildCR3({.model = o.model,
                           .exposure = o.exposure,
                           .iso = 1600,
                           .date = "2023:11:02 21:04:59",
                           .exposureRecords = o.exposureRecords,
                           .tracks = {track}});
    return file;
}

namespace {

// A CRX frame whose tiles, planes and subbands all hold no data, and one
// byte after its header block.
CR3Track emptyTrack(int64_t width, int64_t height, int64_t tileWidth, int64_t tileHeight, int levels) {
    CR3Track track{
        .width = width, .height = height, .tileWidth = tileWidth, .tileHeight = tileHeight, .levels = levels};
    // Rounds up in both directions, so partly filled tiles at the edges are counted too: 256 by
    // 192 in tiles of 128 by 96 gives 4.
    const int64_t tiles = ((width + tileWidth - 1) / tileWidth) * ((height + tileHeight - 1) / tileHeight);
    for (int64_t k = 0; k < tiles; ++k) {
        put16(track.frame, 0xFF01);
        put16(track.frame, 8);
        put32(track.frame, 0);  // tile bytes
        put16(track.frame, static_cast<uint32_t>(k));
        put16(track.frame, 0);
        for (uint32_t plane = 0; plane < 4; ++plane) {
            put16(track.frame, 0xFF02);
            put16(track.frame, 8);
            put32(track.frame, 0);  // plane bytes
            // Puts the plane number into the top four bits, the same place encodeCRX gives it with
            // a single byte followed by three zeros.
            put32(track.frame, plane << 28);
            for (uint32_t band = 0; band <= 3 * static_cast<uint32_t>(levels); ++band) {
                put16(track.frame, 0xFF03);
                put16(track.frame, 8);
                put32(track.frame, 0);  // band bytes
                put32(track.frame, band << 28);
            }
        }
    }
    // Taken before the extra byte is added, so the frame is one byte longer than its headers. One
    // tile with 3 levels has 12 + 4 * (12 + 10 * 12) = 540 header bytes.
    track.headerSize = static_cast<int64_t>(track.frame.size());
    track.frame.push_back(0);
    return track;
}

}  // namespace

std::vector<CraftedRaw> craftedRawFiles() {
    // Declares 2^30 samples on top of a frame of 541 bytes, with an area that covers only part of
    // them.
    auto huge = emptyTrack(32768, 32768, 32768, 32768, 3);
    huge.area = std::vector<uint16_t>{0, 0, 16000, 16000};
    // The second file declares a slice count of 0xFFFFFFF0 with widths of 0, while its pixel data
    // is coded as usual. The third has four tiles of one level whose subbands are all empty.
    return {
        {"huge_empty.cr3", buildCR3({.tracks = {huge}})},
        {"zero_slices.cr2", buildCR2({.sliceTag = std::vector<uint32_t>{0xFFFFFFF0, 0, 0}}).bytes},
        {"tiled_craw.cr3", buildCR3({.tracks = {emptyTrack(256, 192, 128, 96, 1)}})},
    };
}

// Returns nothing when the command cannot be run, fails, or leaves no usable PGM, so a caller can
// tell a missing answer from a wrong one.
std::optional<std::vector<uint16_t>> unprocessedRaw(const std::filesystem::path& file) {
    const TemporaryFolder folder;
    const auto copy = folder / file.filename().string();
    // The result is looked for beside the input, so working on a copy keeps the original's folder
    // untouched.
    std::filesystem::copy_file(file, copy);
    const auto result = runCommand("unprocessed_raw -q " + shellQuoted(copy) + " >/dev/null 2>&1");
    const auto pgm = folder / (file.filename().string() + ".pgm");
    // The status alone is not enough: the output must also exist before it is read.
    if (result.status != 0 || !std::filesystem::exists(pgm)) return std::nullopt;
    const auto bytes = readFile(pgm);
    // P5, width, height, maximum, one blank, then big-endian 16-bit samples.
    std::string head;
    size_t at = 0;
    int fields = 0;
    while (at < bytes.size() && fields < 4) {
        while (at < bytes.size() && std::isspace(bytes[at])) ++at;
        std::string word;
        while (at < bytes.size() && !std::isspace(bytes[at])) word += static_cast<char>(bytes[at++]);
        head += word + " ";
        ++fields;
    }
    // Steps over exactly one blank. Skipping all of them would also eat leading samples whose
    // bytes happen to look like white space.
    ++at;
    std::istringstream in(head);
    std::string magic;
    int64_t width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Words that are not numbers leave 0 in the sizes and are refused here. The length check comes
    // before the allocation and keeps the loop below inside bytes; extra bytes at the end are
    // accepted.
    if (magic != "P5" || width <= 0 || height <= 0 || at + static_cast<size_t>(2 * width * height) > bytes.size())
        return std::nullopt;
    std::vector<uint16_t> out(static_cast<size_t>(width * height));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint16_t>(bytes[at + 2 * i] << 8 | bytes[at + 2 * i + 1]);
    return out;
}

}  // namespace tarvo::test

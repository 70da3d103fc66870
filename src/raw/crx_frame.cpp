/*
 * Turns the header block of a CRX frame into tiles, planes and subbands with file positions, and
 * later decodes the planes into one interleaved mosaic. The constructor walks the nested records
 * once, while running sums of the recorded sizes give the data positions; it decodes no samples.
 * decode() then pairs each tile with each of its planes and runs decodePlane on the pairs in
 * parallel. They share the frame read-only, so the tile list must not change while they run.
 */
#include "raw/crx_frame.h"

#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "raw/crx_band_decoder.h"
#include "raw/crx_wavelet.h"
#include "raw/independent_parts.h"

#include <algorithm>

namespace tarvo {

namespace {

constexpr int64_t rowsPerCheck = 128;

// The column and row of each plane's cell in the 2 × 2 block, by layout.
constexpr int64_t placement[4][4][2] = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
    {{1, 0}, {0, 0}, {1, 1}, {0, 1}},
    {{0, 1}, {1, 1}, {0, 0}, {1, 0}},
    {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
};

// Big-endian reads at absolute file positions. The readers do not check bounds themselves, so
// require() must cover a record before its fields are read.
class HeaderBlock {
public:
    HeaderBlock(std::span<const uint8_t> bytes, int64_t end, const std::string& name)
        : bytes_(bytes), end_(end), name_(name) {}

    // The header at p must hold `length` bytes before the block ends.
    void require(int64_t p, int64_t length) const {
        if (p + length > end_) damaged();
    }
    int64_t u8(int64_t p) const { return bytes_[static_cast<size_t>(p)]; }
    int64_t u16(int64_t p) const { return loadBE16(bytes_.data() + p); }
    int64_t u32(int64_t p) const { return loadBE32(bytes_.data() + p); }
    [[noreturn]] void damaged() const { throw HDRError("%@: datos CR3 dañados.", name_); }

private:
    std::span<const uint8_t> bytes_;
    int64_t end_;
    const std::string& name_;
};

}  // namespace

CRXFrame::CRXFrame(const CanonCR3::Header& h, std::span<const uint8_t> file, int64_t offset, int64_t size,
                   const std::string& fileName)
    : header(h), bytes(file), name(fileName) {
    const int64_t planeWidth = h.width / 2;
    const int64_t planeHeight = h.height / 2;
    const int64_t tw = h.tileWidth / 2;
    const int64_t th = h.tileHeight / 2;
    const int64_t columns = h.tileColumns();
    const int64_t rows = h.tileRows();
    const int64_t headerEnd = offset + h.headerSize;
    const int64_t frameEnd = offset + size;  // within the file, as the container checked
    const HeaderBlock block(file, std::min(headerEnd, frameEnd), name);
    if (columns < 1 || rows < 1 || h.headerSize < 1 || h.headerSize >= size) block.damaged();
    h.requireDecodableTiling(name);

    // Two cursors advance side by side: p over the header records, dataStart over the coded data,
    // which begins right after the header and holds the tiles in the same order.
    int64_t dataStart = headerEnd;
    int64_t p = offset;
    for (int64_t k = 0; k < columns * rows; ++k) {
        block.require(p, 12);
        const int64_t marker = block.u16(p);
        const int64_t length = block.u16(p + 2);
        if (!((marker == 0xFF01 && length == 8) || (marker == 0xFF11 && (length == 8 || length == 16))))
            block.damaged();
        block.require(p, 4 + length);
        // Tiles must be numbered in row-major order, since column and row come from k: with 2
        // columns, tile 3 is column 1 of row 1.
        if (block.u16(p + 8) != k) block.damaged();
        Tile tile{.column = k % columns, .row = k / columns};
        tile.x = tile.column * tw;
        tile.y = tile.row * th;
        tile.width = tile.column == columns - 1 ? planeWidth - tw * (columns - 1) : tw;
        tile.height = tile.row == rows - 1 ? planeHeight - th * (rows - 1) : th;
        const int64_t tileSize = block.u32(p + 4);
        tile.qpOffset = dataStart;
        tile.qpSize = length == 16 ? block.u32(p + 12) : 0;
        const int64_t extra = length == 16 ? block.u16(p + 16) : 0;
        p += 4 + length;

        // The tile's data opens with its quantisation parameters, then the extra bytes, and only
        // then the first plane.
        int64_t planeStart = dataStart + tile.qpSize + extra;
        for (int64_t j = 0; j < h.planes; ++j) {
            block.require(p, 12);
            const int64_t planeMarker = block.u16(p);
            if ((planeMarker != 0xFF02 && planeMarker != 0xFF12) || block.u16(p + 2) != 8) block.damaged();
            const int64_t flags = block.u8(p + 8);
            // The flag byte holds the index in its top four bits, partial in bit 3 and roundedBits
            // in bits 1 and 2: 0x28 is plane 2, partial, with 0 rounded bits.
            Plane plane{.index = flags >> 4, .partial = (flags & 8) != 0, .roundedBits = (flags >> 1) & 3};
            if (plane.index != j) block.damaged();
            const int64_t planeSize = block.u32(p + 4);
            p += 12;

            int64_t bandStart = planeStart;
            for (int64_t b = 0; b <= 3 * h.levels; ++b) {
                block.require(p, 12);
                const int64_t bandMarker = block.u16(p);
                const int64_t bandLength = block.u16(p + 2);
                if (!((bandMarker == 0xFF03 && bandLength == 8) || (bandMarker == 0xFF13 && bandLength == 16)))
                    block.damaged();
                block.require(p, 4 + bandLength);
                if (block.u8(p + 8) >> 4 != b) block.damaged();
                const int64_t count = block.u32(p + 4);
                Band band{.offset = bandStart};
                int64_t tail;
                if (bandMarker == 0xFF03) {
                    // From the top, the word holds 4 bits of band index, the partial bit, 8 bits
                    // of qParam and 19 bits of tail: 0x08200005 is band 0, partial, with qParam 4
                    // and a tail of 5.
                    const int64_t word = block.u32(p + 8);
                    band.partial = (word >> 27 & 1) != 0;
                    band.qParam = word >> 19 & 0xFF;
                    tail = word & 0x7FFFF;
                } else {
                    band.qStepMult = block.u16(p + 10);
                    band.qStepBase = block.u32(p + 12);
                    tail = block.u16(p + 16);
                }
                // The tail is part of count, so it cannot exceed it. It is left out of size, yet
                // bandStart still moves by the full count to reach the next band.
                if (count - tail < 0 || bandStart + count > frameEnd) block.damaged();
                band.size = count - tail;
                plane.bands.push_back(band);
                bandStart += count;
                p += 4 + bandLength;
            }
            layout(plane.bands, tile.width, tile.height);
            tile.planes.push_back(std::move(plane));
            planeStart += planeSize;
        }
        tiles.push_back(std::move(tile));
        dataStart += tileSize;
    }
    if (dataStart > frameEnd) block.damaged();
}

void CRXFrame::layout(std::vector<Band>& bands, int64_t width, int64_t height) {
    const auto n = static_cast<int64_t>(bands.size());
    int64_t w = width;
    int64_t h = height;
    // Works from the finest level, last in the list, to the coarsest, and gives the odd sample to
    // the low-pass side. For a 5 × 3 plane and 4 bands, bands 3, 2 and 1 get 2 × 1, 3 × 1 and 2 ×
    // 2, and band 0 keeps 3 × 2: 15 coefficients for 15 samples.
    for (int64_t i = n - 1; i >= 3; i -= 3) {
        const auto size = [&](int64_t at, int64_t bw, int64_t bh) {
            bands[static_cast<size_t>(at)].width = bw;
            bands[static_cast<size_t>(at)].height = bh;
        };
        size(i, w / 2, h / 2);
        size(i - 1, (w + 1) / 2, h / 2);
        size(i - 2, w / 2, (h + 1) / 2);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    if (n >= 1) {
        bands[0].width = w;
        bands[0].height = h;
    }
}

void CRXFrame::decode(std::span<uint16_t> mosaic) const {
    struct Pair {
        const Tile* tile;
        const Plane* plane;
    };
    std::vector<Pair> pairs;
    for (const auto& tile : tiles)
        for (const auto& plane : tile.planes) pairs.push_back({&tile, &plane});
    // Each plane owns one cell of every 2 × 2 block and each tile its own
    // rectangle, so the pairs write disjoint samples.
    decodeIndependentParts(static_cast<int64_t>(pairs.size()), [&](int64_t i) {
        decodePlane(*pairs[static_cast<size_t>(i)].tile, *pairs[static_cast<size_t>(i)].plane, mosaic);
    });
}

void CRXFrame::decodePlane(const Tile& tile, const Plane& plane, std::span<uint16_t> mosaic) const {
    const int64_t dx = placement[header.layout][plane.index][0];
    const int64_t dy = placement[header.layout][plane.index][1];
    if (plane.roundedBits != 0) throw HDRError("%@ usa una variante del códec CR3 no admitida.", name);
    // Decoded values are centred on zero, and half moves them to the unsigned range. With 14 bits
    // half is 8192 and maximum 16383, so -8192 becomes 0 and 9000 is cut to 16383.
    const int32_t half = int32_t{1} << (header.bits - 1);
    const int64_t maximum = (int64_t{1} << header.bits) - 1;
    const int64_t stride = header.width;

    const auto emit = [&](int64_t r, const int32_t* values) {
        // Plane rows land on every second mosaic row, samples on every second column. With dx = 1,
        // dy = 0 and a tile at 0, 0, row 2 begins at column 1 of mosaic row 4.
        uint16_t* out = mosaic.data() + (dy + 2 * (tile.y + r)) * stride + dx + 2 * tile.x;
        for (int64_t i = 0; i < tile.width; ++i)
            out[2 * i] = static_cast<uint16_t>(std::clamp<int64_t>(int64_t{values[i]} + half, 0, maximum));
    };

    if (header.levels >= 1) {
        CRXWavelet::decode(tile, plane, *this, emit);
        return;
    }
    // Without wavelet levels the single band already holds the plane's samples, so its lines go
    // straight to emit, with no step applied here.
    CRXBandDecoder decoder(plane.bands[0], bytes, plane.partial, name);
    std::vector<int32_t> line(static_cast<size_t>(tile.width));
    for (int64_t r = 0; r < tile.height; ++r) {
        if (r % rowsPerCheck == 0) checkCancellation();
        decoder.nextLine(line.data());
        emit(r, line.data());
    }
    decoder.finish();
}

}  // namespace tarvo

// The sensor data of a TIFF-structured RAW file, decoded into its mosaic.

#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "raw/independent_parts.h"
#include "raw/lossless_jpeg.h"
#include "raw/nikon_decoder.h"
#include "raw/raw_description.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tarvo {

namespace {

constexpr int64_t sonyBlockBytes = 16;
constexpr int64_t sonyBlockPixels = 16;
constexpr int64_t sonyNarrowest = 30;
constexpr int64_t sonyCurveLimit = 262'140;

class SensorDecoder {
public:
    SensorDecoder(const RawDescription& d, std::span<const uint8_t> file) : d_(d), file_(file) {}

    SharedBuffer<uint16_t> decode() {
        if (file_.empty()) throw HDRError::verbatim("Archivo RAW vacío.");
        const auto size = static_cast<int64_t>(file_.size());
        for (size_t i = 0; i < d_.offsets.size(); ++i) {
            const auto end = checkedAdd(d_.offsets[i], d_.counts[i]);
            if (d_.offsets[i] < 0 || d_.counts[i] < 0 || !end || *end > size) incomplete();
        }
        samples_ = d_.width * d_.height;  // both at most 32768
        std::visit([this](const auto& encoding) { decode(encoding); }, d_.encoding);
        if (d_.linearization) linearize(*d_.linearization);
        return std::move(mosaic_);
    }

private:
    [[noreturn]] void incomplete() const { throw HDRError("%@ está incompleto.", d_.name); }

    int64_t codedBytes() const {
        int64_t total = 0;
        for (const int64_t count : d_.counts) total += count;  // each within the file
        return total;
    }

    // The mosaic, allocated once the data have shown they can fill it.
    std::span<uint16_t> allocate() {
        mosaic_ = SharedBuffer<uint16_t>::filled(static_cast<size_t>(samples_), 0);
        return mosaic_.mutableSpan();
    }

    const uint8_t* strip(size_t i) const { return file_.data() + d_.offsets[i]; }

    void decode(const RawDescription::Packed& packed) {
        if (d_.tile) {
            packedTiles(packed.bits);
            return;
        }
        // Two bytes a sample, else bit-packed rows that each start on a byte.
        if (const auto rows = stripRows(2 * d_.width)) {
            words(*rows);
        } else if (const auto packedRows = stripRows((d_.width * packed.bits + 7) / 8);
                   packed.bits >= 8 && packed.bits <= 15 && packedRows) {
            bitPacked(static_cast<int>(packed.bits), *packedRows);
        } else {
            incomplete();
        }
    }

    // The image rows of each strip, rows of `rowBytes` bytes: RowsPerStrip
    // of them (the last strip the rest) when the file says so, else as many
    // whole rows as the strip's bytes carry. Nothing when the strips cannot
    // fill the mosaic: a strip shorter than its rows is damage, and never
    // shifts the strips after it.
    std::optional<std::vector<int64_t>> stripRows(int64_t rowBytes) const {
        std::vector<int64_t> rows(d_.offsets.size(), 0);
        int64_t covered = 0;
        for (size_t i = 0; i < rows.size() && covered < d_.height; ++i) {
            const int64_t carried = d_.counts[i] / rowBytes;  // a partial last row is padding
            rows[i] = std::min(d_.height - covered, d_.rowsPerStrip.value_or(carried));
            if (rows[i] > carried) return std::nullopt;
            covered += rows[i];
        }
        if (covered < d_.height) return std::nullopt;
        return rows;
    }

    void words(const std::vector<int64_t>& stripRows) {
        const auto out = allocate();
        uint16_t* o = out.data();
        for (size_t i = 0; i < stripRows.size(); ++i) {
            const int64_t n = stripRows[i] * d_.width;
            const uint8_t* p = strip(i);
            if (d_.little) {
                for (int64_t k = 0; k < n; ++k) o[k] = loadLE16(p + 2 * k);
            } else {
                for (int64_t k = 0; k < n; ++k) o[k] = loadBE16(p + 2 * k);
            }
            o += n;
        }
    }

    // Bit-packed strips, most significant bit first. TIFF starts every row on
    // a byte, so a row whose width × bits is no multiple of 8 ends in padding.
    void bitPacked(int bits, const std::vector<int64_t>& stripRows) {
        const int64_t rowBytes = (d_.width * bits + 7) / 8;
        const auto out = allocate();
        uint16_t* o = out.data();
        for (size_t i = 0; i < stripRows.size(); ++i)
            for (int64_t r = 0; r < stripRows[i]; ++r, o += d_.width)
                unpackRow(strip(i) + r * rowBytes, rowBytes, bits, {o, static_cast<size_t>(d_.width)});
    }

    static void unpackRow(const uint8_t* row, int64_t rowBytes, int bits, std::span<uint16_t> out) {
        BitReader reader(row, rowBytes, false);
        for (auto& sample : out) sample = static_cast<uint16_t>(reader.bits(bits));
    }

    // The tile grid: each tile is tile width × tile height samples, padded
    // beyond the mosaic's right and bottom edges.
    struct Grid {
        int64_t tileWidth = 0;
        int64_t tileHeight = 0;
        int64_t across = 0;
        int64_t down = 0;

        int64_t originX(int64_t i) const { return (i % across) * tileWidth; }
        int64_t originY(int64_t i) const { return (i / across) * tileHeight; }
    };

    Grid grid(std::pair<int64_t, int64_t> tile) const {
        const auto [w, h] = tile;
        // Tiles of no size, or larger than any mosaic, cannot be placed.
        if (w < 1 || h < 1 || w > CameraRaw::largestMosaicSide || h > CameraRaw::largestMosaicSide)
            throw HDRError("%@ tiene unas dimensiones no admitidas.", d_.name);
        return {w, h, (d_.width + w - 1) / w, (d_.height + h - 1) / h};
    }

    // Rows of tile i that lie inside the mosaic.
    int64_t rowsInside(const Grid& g, int64_t i) const { return std::min(g.tileHeight, d_.height - g.originY(i)); }

    // Uncompressed tiles, as 16-bit words when every tile holds two bytes a
    // sample, else bit-packed with each tile row starting on a byte.
    void packedTiles(int64_t bits) {
        const Grid g = grid(*d_.tile);
        const int64_t tiles = g.across * g.down;
        if (static_cast<int64_t>(d_.offsets.size()) < tiles) incomplete();
        const auto holds = [&](int64_t rowBytes) {
            for (int64_t i = 0; i < tiles; ++i)
                if (d_.counts[static_cast<size_t>(i)] < rowBytes * rowsInside(g, i)) return false;
            return true;
        };
        const bool words = holds(2 * g.tileWidth);
        const int64_t rowBytes = words ? 2 * g.tileWidth : (g.tileWidth * bits + 7) / 8;
        if (!words && (bits < 8 || bits > 15 || !holds(rowBytes))) incomplete();
        const auto out = allocate();
        decodeIndependentParts(tiles, [&](int64_t i) {
            const int64_t x0 = g.originX(i);
            const int64_t y0 = g.originY(i);
            const int64_t columns = std::min(g.tileWidth, d_.width - x0);
            const uint8_t* data = strip(static_cast<size_t>(i));
            for (int64_t r = 0; r < rowsInside(g, i); ++r) {
                const uint8_t* p = data + r * rowBytes;
                uint16_t* o = out.data() + (y0 + r) * d_.width + x0;
                if (!words) {
                    unpackRow(p, rowBytes, static_cast<int>(bits), {o, static_cast<size_t>(columns)});
                } else if (d_.little) {
                    for (int64_t k = 0; k < columns; ++k) o[k] = loadLE16(p + 2 * k);
                } else {
                    for (int64_t k = 0; k < columns; ++k) o[k] = loadBE16(p + 2 * k);
                }
            }
        });
    }

    [[noreturn]] void unsupportedCR2() const {
        throw HDRError("%@ tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.", d_.name);
    }

    void decode(const RawDescription::Canon& canon) {
        if (!canon.slices.empty()) checkSlices(canon.slices);
        const LosslessJPEG jpeg(strip(0), d_.counts[0], d_.name, false);
        if (jpeg.width * jpeg.components * jpeg.height != samples_) unsupportedCR2();
        // Every sample costs at least one bit.
        if (samples_ > 8 * d_.counts[0]) incomplete();
        const auto out = allocate();
        if (canon.slices.empty()) {
            jpeg.decodeRows([&](int64_t row, std::span<const uint16_t> samples) {
                std::ranges::copy(samples, out.begin() + row * d_.width);
            });
            return;
        }
        // The decoded samples run through the slices in turn, each slice top
        // to bottom: the place of the next one is kept across the JPEG rows.
        const int64_t n = canon.slices[0];
        const int64_t sliceWidth = canon.slices[1];
        const int64_t lastWidth = canon.slices[2];
        int64_t slice = 0;
        int64_t sliceRow = 0;
        int64_t sliceColumn = 0;
        jpeg.decodeRows([&](int64_t, std::span<const uint16_t> samples) {
            const uint16_t* next = samples.data();
            auto left = static_cast<int64_t>(samples.size());
            while (left > 0) {
                const int64_t w = slice < n ? sliceWidth : lastWidth;
                const int64_t run = std::min(left, w - sliceColumn);
                std::copy_n(next, run, out.data() + sliceRow * d_.width + slice * sliceWidth + sliceColumn);
                next += run;
                left -= run;
                sliceColumn += run;
                if (sliceColumn == w) {
                    sliceColumn = 0;
                    if (++sliceRow == d_.height) {
                        sliceRow = 0;
                        ++slice;
                    }
                }
            }
        });
    }

    // The slices must tile the mosaic's width exactly: narrower ones would
    // leave columns black, wider ones read past the decoded samples.
    void checkSlices(const std::vector<int64_t>& slices) const {
        const int64_t n = slices[0];
        const int64_t sliceWidth = slices[1];
        const int64_t lastWidth = slices[2];
        if (n < 1 || sliceWidth < 1 || lastWidth < 1 || n > d_.width) unsupportedCR2();
        const auto covered = checkedAdd(n * sliceWidth, lastWidth);  // n and sliceWidth within 32 bits
        if (!covered || *covered != d_.width) unsupportedCR2();
    }

    void decode(const RawDescription::Nikon& nikon) {
        // Every sample costs at least one bit of the data that run to the end of the file.
        if (samples_ > 8 * (static_cast<int64_t>(file_.size()) - d_.offsets[0])) incomplete();
        const auto out = allocate();
        NikonDecoder::decode(file_, nikon.meta, d_.offsets[0], d_.width, d_.height, nikon.bits, d_.little, out,
                             d_.name);
    }

    void decode(const RawDescription::Sony& sony) {
        if (codedBytes() < samples_) incomplete();
        const auto out = allocate();
        if (d_.width <= sonyNarrowest) return;
        for (int64_t row = 0; row < d_.height; ++row) {
            const int64_t start = d_.offsets[0] + row * d_.width;
            uint16_t* line = out.data() + row * d_.width;
            int64_t c = 0;
            for (int64_t k = 0; c < d_.width - sonyNarrowest; ++k) {
                sonyBlock(start + sonyBlockBytes * k, sony.curve, line, c);
                c += (c + 32) % 2 == 1 ? 31 : 1;
            }
        }
    }

    // Sixteen pixels of one colour, every other column from c: an 11-bit
    // maximum and minimum with their places, and 7-bit steps above the minimum.
    void sonyBlock(int64_t position, const std::vector<int32_t>& curve, uint16_t* line, int64_t c) const {
        // The last blocks of a row may reach beyond the file; they read zeros there.
        uint8_t block[sonyBlockBytes] = {};
        const int64_t available = std::clamp<int64_t>(static_cast<int64_t>(file_.size()) - position, 0, sonyBlockBytes);
        std::memcpy(block, file_.data() + std::min<int64_t>(position, static_cast<int64_t>(file_.size())),
                    static_cast<size_t>(available));
        const uint64_t low = loadLE64(block);
        const uint64_t high = loadLE64(block + 8);
        const auto field = [&](int at, int n) -> int32_t {
            if (at >= 128) return 0;  // a fifteenth step runs past the block
            uint64_t bits = at < 64 ? low >> at : high >> (at - 64);
            if (at < 64 && at + n > 64) bits |= high << (64 - at);
            return static_cast<int32_t>(bits & ((uint64_t{1} << n) - 1));
        };
        const int32_t max = field(0, 11);
        const int32_t min = field(11, 11);
        const int32_t imax = field(22, 4);
        const int32_t imin = field(26, 4);
        const int spread = max - min;
        const int shift = spread < 128 ? 0 : spread < 256 ? 1 : spread < 512 ? 2 : spread < 1024 ? 3 : 4;
        int at = 30;
        for (int32_t i = 0; i < sonyBlockPixels; ++i) {
            int32_t pixel;
            if (i == imax) {
                pixel = max;
            } else if (i == imin) {
                pixel = min;
            } else {
                pixel = std::min(min + (field(at, 7) << shift), 2047);
                at += 7;
            }
            const int64_t column = c + 2 * i;
            if (column >= d_.width) continue;
            const int32_t value = curve[2 * static_cast<size_t>(pixel)];
            line[column] = value < 0 ? 0 : value >= sonyCurveLimit ? 65535 : static_cast<uint16_t>(value >> 2);
        }
    }

    void decode(const RawDescription::LosslessJPEG&) {
        const auto strips = static_cast<int64_t>(d_.offsets.size());
        // Strips hold RowsPerStrip rows; without the tag they share the rows evenly.
        const int64_t stripRows = d_.rowsPerStrip.value_or(strips == 1 ? d_.height : (d_.height + strips - 1) / strips);
        const Grid g = grid(d_.tile.value_or(std::pair{d_.width, std::min(stripRows, d_.height)}));
        // Every sample costs at least one bit, and every tile of the grid needs its stream.
        if (samples_ > 8 * codedBytes() || strips < g.across * g.down) incomplete();
        const auto out = allocate();
        // Each tile writes only its own rectangle, so tiles decode in any order.
        decodeIndependentParts(strips, [&](int64_t i) {
            checkCancellation();
            const int64_t originX = g.originX(i);
            const int64_t originY = g.originY(i);
            if (originY >= d_.height) return;  // beyond the grid
            const LosslessJPEG jpeg(strip(static_cast<size_t>(i)), d_.counts[static_cast<size_t>(i)], d_.name, false);
            const int64_t perRow = jpeg.width * jpeg.components;
            // A JPEG row may hold several image rows side by side.
            const int64_t packed = perRow < 2 * g.tileWidth ? 1 : perRow / g.tileWidth;
            const int64_t rowSamples = perRow / packed;
            const int64_t kept = std::min({d_.width - originX, rowSamples, g.tileWidth});
            const int64_t lastRow = std::min(d_.height, originY + g.tileHeight);
            // A stream narrower or shorter than its part of the mosaic would leave it unwritten.
            if (kept < std::min(d_.width - originX, g.tileWidth) || packed * jpeg.height < lastRow - originY)
                incomplete();
            jpeg.decodeRows([&](int64_t j, std::span<const uint16_t> samples) {
                for (int64_t k = 0; k < packed; ++k) {
                    const int64_t y = originY + packed * j + k;
                    if (y >= lastRow) continue;
                    std::copy_n(samples.data() + k * rowSamples, kept, out.data() + y * d_.width + originX);
                }
            });
        });
    }

    void linearize(const std::vector<int64_t>& table) {
        const auto last = static_cast<int64_t>(table.size()) - 1;
        for (auto& v : mosaic_.mutableSpan())
            v = static_cast<uint16_t>(
                std::clamp<int64_t>(table[static_cast<size_t>(std::min<int64_t>(v, last))], 0, 65535));
    }

    const RawDescription& d_;
    std::span<const uint8_t> file_;
    int64_t samples_ = 0;
    SharedBuffer<uint16_t> mosaic_;
};

}  // namespace

SharedBuffer<uint16_t> RawDescription::decode(std::span<const uint8_t> file) const {
    return SensorDecoder(*this, file).decode();
}

}  // namespace tarvo

// The sensor data of a TIFF-structured RAW file, decoded into its mosaic.

#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "raw/lossless_jpeg.h"
#include "raw/nikon_decoder.h"
#include "raw/raw_description.h"

#include <algorithm>
#include <cstring>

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
        const int64_t total = codedBytes();
        if (total >= 2 * samples_) {
            words();
        } else if (packed.bits >= 8 && packed.bits <= 15 && total * 8 >= samples_ * packed.bits) {
            bitPacked(static_cast<int>(packed.bits));
        } else {
            incomplete();
        }
    }

    void words() {
        const auto out = allocate();
        int64_t filled = 0;
        for (size_t i = 0; i < d_.offsets.size() && filled < samples_; ++i) {
            const int64_t n = std::min(samples_ - filled, d_.counts[i] / 2);
            const uint8_t* p = strip(i);
            uint16_t* o = out.data() + filled;
            if (d_.little) {
                for (int64_t k = 0; k < n; ++k) o[k] = loadLE16(p + 2 * k);
            } else {
                for (int64_t k = 0; k < n; ++k) o[k] = loadBE16(p + 2 * k);
            }
            filled += n;
        }
    }

    void bitPacked(int bits) {
        const auto out = allocate();
        int64_t filled = 0;
        for (size_t i = 0; i < d_.offsets.size() && filled < samples_; ++i) {
            const int64_t rows = std::min((samples_ - filled) / d_.width, d_.counts[i] * 8 / bits / d_.width);
            BitReader reader(strip(i), d_.counts[i], false);
            uint16_t* o = out.data() + filled;
            for (int64_t k = 0; k < rows * d_.width; ++k) o[k] = static_cast<uint16_t>(reader.bits(bits));
            filled += rows * d_.width;
        }
        if (filled < samples_) incomplete();
    }

    void decode(const RawDescription::Canon& canon) {
        const LosslessJPEG jpeg(strip(0), d_.counts[0], d_.name, false);
        if (jpeg.width * jpeg.components * jpeg.height != samples_)
            throw HDRError("%@ tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.", d_.name);
        const auto decoded = jpeg.decode();
        const auto out = allocate();
        if (canon.slices.empty()) {
            std::ranges::copy(decoded, out.begin());
            return;
        }
        const int64_t n = canon.slices[0];
        const int64_t sliceWidth = canon.slices[1];
        const int64_t lastWidth = canon.slices[2];
        int64_t taken = 0;
        for (int64_t s = 0; s <= n; ++s) {
            const int64_t start = s * sliceWidth;
            const int64_t w = s < n ? sliceWidth : lastWidth;
            if (w <= 0 || start >= d_.width) continue;
            // Slices wider in sum than the mosaic would read past the samples.
            if (w > samples_ || taken + w * d_.height > samples_)
                throw HDRError("%@ tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.", d_.name);
            const int64_t kept = std::min(w, d_.width - start);
            for (int64_t y = 0; y < d_.height; ++y) {
                std::copy_n(decoded.data() + taken, kept, out.data() + y * d_.width + start);
                taken += w;
            }
        }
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
        const auto [tileWidth, tileHeight] = d_.tile.value_or(std::pair{d_.width, stripRows});
        // Every sample costs at least one bit.
        if (samples_ > 8 * codedBytes()) incomplete();
        const int64_t across = tileWidth >= 1 ? std::max<int64_t>(1, (d_.width + tileWidth - 1) / tileWidth) : 1;
        const auto out = allocate();
        for (int64_t i = 0; i < strips; ++i) {
            checkCancellation();
            const LosslessJPEG jpeg(strip(static_cast<size_t>(i)), d_.counts[static_cast<size_t>(i)], d_.name, false);
            const auto decoded = jpeg.decode();
            const int64_t perRow = jpeg.width * jpeg.components;
            // A JPEG row may hold several image rows side by side.
            const int64_t packed = tileWidth < 1 || perRow < 2 * tileWidth ? 1 : perRow / tileWidth;
            const int64_t rowSamples = perRow / packed;
            const int64_t originX = (i % across) * tileWidth;
            const int64_t originY = (i / across) * tileHeight;
            if (originX >= d_.width || originX < 0) continue;
            const int64_t kept = std::min(d_.width - originX, rowSamples);
            for (int64_t j = 0; j < jpeg.height; ++j) {
                for (int64_t k = 0; k < packed; ++k) {
                    const int64_t y = originY + packed * j + k;
                    if (y < 0 || y >= d_.height) continue;
                    std::copy_n(decoded.data() + j * perRow + k * rowSamples, kept,
                                out.data() + y * d_.width + originX);
                }
            }
        }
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

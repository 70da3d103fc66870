// Camera RAW files enter the image reader as the bytes of a plain 16-bit
// FITS file: one plane holding the cropped Bayer mosaic, with the cards the
// RAW reader made.

#include "image/camera_raw.h"

#include "platform/errors.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "raw/camera_raw_reader.h"

#include <cstring>

namespace tarvo::CameraRaw {

namespace {

// Each sample v as the big-endian two's complement of v - 32768, which BZERO
// 32768 reads back as v.
void writePayload(std::span<const uint16_t> mosaic, int64_t width, const RawRect& crop, std::span<uint8_t> out) {
    // Each row writes only its own 2 * crop.width bytes of out, so ranges handled in parallel
    // never touch the same bytes.
    parallelFor(crop.height, [&](Range rows) {
        for (const auto r : rows) {
            // The stride is the full mosaic's width, not the crop's. Nothing is checked here:
            // fits() must already have verified that the crop lies inside the mosaic.
            const uint16_t* row = mosaic.data() + (crop.y + r) * width + crop.x;
            uint8_t* o = out.data() + 2 * r * crop.width;
            for (int64_t x = 0; x < crop.width; ++x) {
                // Flipping the top bit subtracts 32768 modulo 65536: sample 0 is stored as 80 00
                // (-32768), 32768 as 00 00 and 65535 as 7F FF.
                o[2 * x] = static_cast<uint8_t>((row[x] >> 8) ^ 0x80);
                o[2 * x + 1] = static_cast<uint8_t>(row[x] & 0xFF);
            }
        }
    });
}

}  // namespace

const KeywordSet& readable() {
    static const KeywordSet extensions{"cr2", "cr3", "nef", "arw", "dng"};
    return extensions;
}

const KeywordSet& recognised() {
    static const KeywordSet extensions{"raf", "orf", "rw2", "pef", "srw"};
    return extensions;
}

bool madeFromCamera(const FITS& header) {
    const auto* origin = header.value("QZORIGIN");
    // The entries of readable() are lower case, so the stored format name is lowered before the
    // lookup.
    return origin && readable().contains(lowercased(*origin));
}

bool isRaw(std::span<const uint8_t> bytes) {
    // The comparisons below reach no further than byte 8, so this length check keeps memcmp inside
    // the data.
    if (bytes.size() < 16) return false;
    const auto starts = [&](size_t at, std::string_view text) {
        return std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
    };
    return starts(0, "II") || starts(0, "MM") || starts(4, "ftyp") || starts(0, "FUJIFILM");
}

Bytes fits(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly) {
    const std::string name = displayName(path);
    const Mosaic mosaic = read(bytes.span(), name, headerOnly);
    std::optional<std::span<const uint16_t>> samples;
    // A view into mosaic, which must stay alive until the call below returns.
    if (mosaic.samples) samples = mosaic.samples->span();
    return fits(samples, mosaic.width, mosaic.crop, mosaic.cards, mosaic.format, name);
}

Bytes fits(std::optional<std::span<const uint16_t>> mosaic, int64_t width, const RawRect& crop,
           std::vector<std::string> cards, const std::string& format, const std::string& name) {
    checkCropSize(crop, name);
    const std::vector<std::pair<std::string, std::string>> extra = {
        {"QZORIGIN", "'" + format + "'"}, {"BZERO", "32768"}, {"BSCALE", "1"}};
    // Without samples there is no masked border to measure, so this header carries no black level
    // line.
    if (!mosaic) return FITS::plainFITS(16, crop.width, crop.height, 1, cards, extra, std::nullopt);

    // A partial last row is not counted: 10 samples at width 4 give height 2. A width of 0 gives
    // height 0 instead of a division by zero.
    const auto height = width > 0 ? static_cast<int64_t>(mosaic->size()) / width : 0;
    if (crop.x < 0 || crop.y < 0 || crop.x + crop.width > width || crop.y + crop.height > height)
        throw HDRError("%@ tiene unas dimensiones no admitidas.", name);
    // The card has to be added before plainFITS receives the list; cards is this function's own
    // copy.
    if (const auto black = maskedBlack(*mosaic, width, crop)) cards.push_back(blackLevelCard(*black));
    return FITS::plainFITS(16, crop.width, crop.height, 1, cards, extra, 2 * crop.width * crop.height,
                           [&](std::span<uint8_t> out) { writePayload(*mosaic, width, crop, out); });
}

}  // namespace tarvo::CameraRaw

// The front door of camera files: the container is told by content, CR3
// goes to its own reader, families the system does not decode are refused
// with advice, and every other TIFF-structured file is described and decoded.

#include "raw/camera_raw_reader.h"

#include "raw/canon_cr3.h"
#include "raw/raw_description.h"
#include "raw/tiff_file.h"

#include <array>
#include <string_view>

namespace tarvo::CameraRaw {

namespace {

bool startsWith(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

// Little-endian containers shaped like TIFF whose magic number is not 42.
constexpr std::array<std::string_view, 3> otherTIFFLike = {std::string_view("IIRO", 4), std::string_view("IIRS", 4),
                                                           std::string_view("IIU\0", 4)};

}  // namespace

Mosaic read(std::span<const uint8_t> bytes, const std::string& name, bool headerOnly) {
    if (startsWith(bytes, 4, "ftypcrx ")) return CanonCR3::read(bytes, name, headerOnly);
    if (startsWith(bytes, 4, "ftyp") || startsWith(bytes, 0, "FUJIFILM")) throw unsupported(name);
    for (const auto signature : otherTIFFLike)
        if (startsWith(bytes, 0, signature)) throw unsupported(name);

    const TIFFFile tiff(bytes, 0);
    const RawDescription description(tiff, name);
    Mosaic mosaic{.format = description.format,
                  .width = description.width,
                  .height = description.height,
                  .crop = description.crop,
                  .cards = description.cards};
    if (!headerOnly) {
        checkCropSize(description.crop, name);
        mosaic.samples = description.decode(bytes);
    }
    return mosaic;
}

}  // namespace tarvo::CameraRaw

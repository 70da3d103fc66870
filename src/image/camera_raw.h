#pragma once

#include "image/fits.h"
#include "raw/raw_cards.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::CameraRaw {

// Extensions of the RAW formats decoded (cr2, cr3, nef, arw, dng).
const KeywordSet& readable();
// Extensions listed only to explain that they must be converted (raf, orf, ...).
const KeywordSet& recognised();
// At least 16 bytes that begin like TIFF, ISO base media or FUJIFILM.
bool isRaw(std::span<const uint8_t> bytes);
// Whether a header is one this system made of a camera file, whose user
// knows the camera's words rather than FITS keywords.
bool madeFromCamera(const FITS& header);
// A RAW file as the bytes of a plain 16-bit FITS file holding its mosaic.
Bytes fits(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly);
// The plain FITS bytes of a decoded mosaic (width samples a row), cropped,
// with a history line on the black level of its masked border; no mosaic
// gives the header alone. format names the RAW variant in QZORIGIN.
Bytes fits(std::optional<std::span<const uint16_t>> mosaic, int64_t width, const RawRect& crop,
           std::vector<std::string> cards, const std::string& format, const std::string& name);

}  // namespace tarvo::CameraRaw

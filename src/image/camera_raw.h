#pragma once

#include "image/fits.h"

#include <filesystem>
#include <span>

namespace tarvo::CameraRaw {

// Extensions of the RAW formats decoded (cr2, cr3, nef, arw, dng).
const KeywordSet& readable();
// Extensions listed only to explain that they must be converted (raf, orf, ...).
const KeywordSet& recognised();
// At least 16 bytes that begin like TIFF, ISO base media or FUJIFILM.
bool isRaw(std::span<const uint8_t> bytes);
// A RAW file as the bytes of a plain 16-bit FITS file holding its mosaic.
Bytes fits(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly);

}  // namespace tarvo::CameraRaw

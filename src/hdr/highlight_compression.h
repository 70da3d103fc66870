#pragma once

#include "image/fits.h"

#include <filesystem>

namespace tarvo {

struct HDRSession;

// Bright cores compressed locally about the sky level, with the sky and
// faint signal left linear; every channel of a pixel is scaled alike, so
// colours are kept. `amount` is a percent from 0 (unchanged) to 100.
// Throws HDRError and Cancelled.
FITS compressHDRHighlights(const FITS& image, float referenceWhite, double amount);

// Compresses the image with the session's reference white and writes it.
void saveCompressedFITS(const std::filesystem::path& path, const HDRSession& session, const FITS& image,
                        double amount = 50);
// Writes an image already compressed with this reference white and amount.
void savePreparedCompressedFITS(const std::filesystem::path& path, const FITS& image, float referenceWhite,
                                double amount);

}  // namespace tarvo

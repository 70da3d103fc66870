#pragma once

#include "hdr/display_mapping.h"
#include "image/fits.h"

#include <filesystem>
#include <functional>

namespace tarvo {

struct HDRSession;

// Display red, green and blue in 0..1 of a pixel's linear samples.
using DisplayPixelMapping = std::function<RGB(float red, float green, float blue)>;

// The image stretched for display as a 16-bit RGB TIFF with LZW compression,
// the top of the picture (the last stored row) first. It is encoded in
// memory and written atomically, so a failed export leaves an existing file
// as it was. Throws HDRError, std::system_error and Cancelled.
void saveDisplayTIFF(const std::filesystem::path& path, const FITS& image, const DisplayPixelMapping& rgbAt);

// The fused image through the adjustment view's mapping, tone applied.
void saveDisplayTIFF(const std::filesystem::path& path, const HDRSession& session, const FITS& image, double stretch,
                     const HDRDisplayTone& tone);

}  // namespace tarvo

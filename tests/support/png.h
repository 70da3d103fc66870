#pragma once

#include "image/preview_image.h"

#include <filesystem>

namespace tarvo::test {

// The picture as an 8-bit RGB PNG file, to look at what a preview shows.
void writePNG(const std::filesystem::path& path, const PreviewImage& image);

}  // namespace tarvo::test

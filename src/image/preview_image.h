#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// An 8-bit sRGB picture, rows from the top, each pixel red, green, blue and
// one ignored byte: the layout the screens draw without conversion.
struct PreviewImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> bytes;
};

// Wraps the bytes into a picture, or nothing when they do not fit.
std::optional<PreviewImage> makePreviewImage(int64_t width, int64_t height, std::span<const uint8_t> bytes);

}  // namespace tarvo

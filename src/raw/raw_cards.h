#pragma once

#include "platform/errors.h"
#include "platform/image_sides.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// A rectangle of mosaic samples, top-left origin.
struct RawRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const RawRect&, const RawRect&) = default;
};

namespace CameraRaw {

// The crop becomes the image, so its sides are an image's (ImageSide): a RAW
// outside them is refused here with a message that says so. The stored mosaic
// adds the masked border to the crop; no camera needs more than twice the
// largest crop.
constexpr int64_t largestMosaicSide = 2 * ImageSide::largest;

struct CardValues {
    std::optional<double> exposure;  // seconds
    std::optional<int64_t> iso;
    std::optional<std::string> date;  // as the camera wrote it
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::string pattern;  // of the crop's first cell
    std::optional<double> white;
    std::string format;
    RawRect crop;
};

// The header cards of a RAW mosaic: exposure, ISO, date, camera, Bayer
// pattern and offsets, saturation and the active area.
std::vector<std::string> headerCards(const CardValues& values);

// The pattern of the 2 × 2 cell that starts at column x, row y.
std::string shifted(const std::string& pattern, int64_t x, int64_t y);

// The mean of the masked columns left of the crop (every 7th row, the four
// columns at either edge skipped), or nothing when there are too few.
std::optional<double> maskedBlack(std::span<const uint16_t> mosaic, int64_t width, const RawRect& crop);
// The history line that reports it.
std::string blackLevelCard(double black);

// Refuses a crop whose sides the FITS image cannot take.
void checkCropSize(const RawRect& crop, const std::string& name);

// The advice to convert a file the system does not decode to DNG.
HDRError unsupported(const std::string& name);

}  // namespace CameraRaw
}  // namespace tarvo

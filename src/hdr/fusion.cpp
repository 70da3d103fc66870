/*
 * Fits a window around a focus point inside an image, and turns an exposure verdict into text.
 */
#include "hdr/fusion.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo {

ImageRegion ImageRegion::centred(int64_t width, int64_t height, PixelPoint focus, std::optional<int64_t> side) {
    const int64_t w = side && *side < width ? *side : width;
    const int64_t h = side && *side < height ? *side : height;
    // Near an edge the window shifts instead of shrinking: width 100, w 20 and focus 95 give
    // min(85, 80) = 80.
    const int64_t x = std::max<int64_t>(std::min(focus.x - w / 2, width - w), 0);
    const int64_t y = std::max<int64_t>(std::min(focus.y - h / 2, height - h), 0);
    return {x, y, w, h};
}

std::string ExposureAssessment::name() const {
    switch (kind_) {
        case Kind::recoverable:
            return fmt::format("recoverable {}", threshold_);
        case Kind::consistent:
            return "consistent";
        case Kind::uncertain:
            return "uncertain";
    }
    // Gives every path a return value after the switch.
    return "uncertain";
}

}  // namespace tarvo

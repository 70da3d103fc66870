#pragma once

#include <cstdint>
#include <vector>

namespace tarvo {

// An ICC version 2 display profile of the sRGB colour space (IEC 61966-2-1),
// with D50-adapted colorants and the sRGB tone curve as a 1024-entry table:
// the tag that tells a reader how to show the TIFF export's values.
std::vector<uint8_t> sRGBProfile();

}  // namespace tarvo

#pragma once

#include <cstdint>

namespace tarvo::ImageSide {

// The sides of an image this system opens, in pixels: every reader refuses a
// picture outside them, whatever its format.
constexpr int64_t smallest = 32;
constexpr int64_t largest = 16384;

}  // namespace tarvo::ImageSide

#pragma once

#include <concepts>

namespace tarvo {

// A value limited to [low, high], where a value that is not a number gives
// low: std::clamp passes a NaN through, and a NaN must never reach a display
// byte or a mask.
template <std::floating_point T>
constexpr T clampedOrLow(T value, T low, T high) {
    if (!(value >= low)) return low;
    return value > high ? high : value;
}

}  // namespace tarvo

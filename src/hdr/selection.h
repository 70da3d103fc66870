#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace tarvo {

// The index quantile() picks in an ascending list of n values: (n - 1) × q
// truncated and limited to the list; 0 for a q that is not a number.
inline int64_t quantileIndex(int64_t n, double q) {
    const int64_t last = n - 1;
    const double position = static_cast<double>(last) * q;
    if (position >= static_cast<double>(last)) return last;
    return position > 0 ? static_cast<int64_t>(position) : 0;
}

// The element quantile() would pick from the values once sorted, found by
// selection. It reorders the values; 0 when there are none. No value may be
// a NaN.
inline float selectQuantile(std::span<float> values, double q) {
    if (values.empty()) return 0;
    const auto k = quantileIndex(static_cast<int64_t>(values.size()), q);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[static_cast<size_t>(k)];
}

}  // namespace tarvo
